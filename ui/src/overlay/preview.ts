// The short preview text shown after the subtitle style changed while nothing is on screen.
import { translate } from "../frame/i18n";
import { clearLine, hasText, HIDE_NEVER, isDisplayed, overlayEl, showLine, sourceEl, state, translatedEl } from "./state";

const isVisible = (line: HTMLElement) => isDisplayed(line) && line.style.opacity !== "0" && hasText(line.textContent);

export function showStylePreview(): void {
  const preview = overlayEl();
  const translated = translatedEl();
  if (!preview || !translated) return;
  const source = sourceEl();
  preview.classList.remove("is-auto-hidden");
  preview.classList.add("has-subtitle");

  if (source && !state.showSource) source.style.display = "none";
  if (!state.showTranslated && source && isDisplayed(source) && hasText(source.textContent)) clearLine(translated);

  const sourceVisible = !!source && isVisible(source);
  if (!sourceVisible && (!isVisible(translated) || state.previewActive)) {
    state.previewActive = true;
    const text = translate("subtitle.stylePreview");
    if (source && state.showSource && !state.showTranslated) {
      source.textContent = text;
      showLine(source);
      clearLine(translated);
    } else {
      translated.textContent = text;
      showLine(translated);
      if (source && !state.showSource) source.style.display = "none";
    }
  }

  clearTimeout(state.previewTimer);
  state.previewTimer = undefined;
  if (state.hideDelayMs > 0 && !HIDE_NEVER.includes(state.hideDelayMs)) {
    state.previewTimer = setTimeout(() => {
      state.previewTimer = undefined;
      if (!state.previewActive) return;
      state.previewActive = false;
      for (const line of [sourceEl(), translatedEl()]) if (line) line.style.opacity = "0";
      overlayEl()?.classList.remove("has-subtitle");
      overlayEl()?.classList.add("is-auto-hidden");
    }, state.hideDelayMs);
  }
}
