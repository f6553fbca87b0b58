// Start-up of the whole page: the view that belongs to this window's label.
import { callCommand } from "./commands";
import { startWith } from "./boot";
import { initOverlayView } from "../overlay/view";
import { initSettingsPanel } from "../views/settings";
import { initStatusView } from "../views/status";
import { runOnboardingWizard } from "../views/onboarding";

export function startPage(): Promise<void> {
  return startWith(async (label) => {
    if (label !== "overlay" && label !== "settings") {
      try {
        const status = await callCommand<{ completed?: unknown } | null>("get_onboarding_status");
        if (status?.completed !== true) {
          const wizard = document.getElementById("onboarding-wizard");
          if (wizard) wizard.style.display = "";
          await runOnboardingWizard();
        }
      } catch (e) {
        console.error("[main] failed to check onboarding status", e);
      }
    }
    if (label === "overlay") await initOverlayView();
    else if (label === "settings") await initSettingsPanel();
    else await initStatusView();
  });
}
