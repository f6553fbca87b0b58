// Start-up of a page instance: theme, language, then the view that belongs to this window's label.
import { holdFirstShow, viewReady, windowLabel } from "../bridge";
import { callCommand } from "./commands";
import { errorText } from "./helpers";
import { initUiLanguage } from "./i18n";
import { loadTheme } from "./theme";
import { initOverlayView } from "../overlay/view";
import { initSettingsPanel } from "../views/settings";
import { initStatusView } from "../views/status";
import { runOnboardingWizard } from "../views/onboarding";

export async function startPage(): Promise<void> {
  // The overlay's canvas becomes transparent only when its view is set up; until then its window
  // would show the page's light canvas.
  const holding = windowLabel() === "overlay";
  if (holding) holdFirstShow();
  try {
    await loadTheme();
    await initUiLanguage();
    const label = windowLabel();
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
  } catch (e) {
    document.title = "JS-ERR-" + errorText(e);
    if (holding) viewReady();
  }
}
