// The small status view with its three buttons, for a window that is neither overlay nor settings.
import { callCommand } from "../frame/commands";
import { startStatusPolling } from "../frame/status";

export async function initStatusView(): Promise<void> {
  const wire = (id: string, command: string) => {
    document.getElementById(id)?.addEventListener("click", () => {
      callCommand(command).catch((e) => console.error(`[main] ${command} failed:`, e));
    });
  };
  wire("show-overlay-btn", "show_overlay");
  wire("hide-overlay-btn", "hide_overlay");
  wire("open-settings-btn", "open_settings_panel");
  startStatusPolling("");
}
