// Start-up of a page instance under a view chooser: theme, language, then the view for this window's
// label. The overlay's window holds its first show until its view is set up; a failure shows as the
// page's "JS-ERR-" title.
import { holdFirstShow, viewReady, windowLabel } from "../bridge";
import { errorText } from "./helpers";
import { initUiLanguage } from "./i18n";
import { loadTheme } from "./theme";

export async function startWith(bringUp: (label: string) => Promise<void>): Promise<void> {
  // The overlay's canvas becomes transparent only when its view is set up; until then its window
  // would show the page's light canvas.
  const holding = windowLabel() === "overlay";
  if (holding) holdFirstShow();
  try {
    await loadTheme();
    await initUiLanguage();
    await bringUp(windowLabel());
  } catch (e) {
    document.title = "JS-ERR-" + errorText(e);
    if (holding) viewReady();
  }
}
