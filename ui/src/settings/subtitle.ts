// The subtitle tab: style edits merged and sent 400 ms after the last change, Apply with the full
// style and the window size, and the reset of the overlay's position.
import { callCommand } from "../frame/commands";
import { showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { byId, selectValue, showError } from "./dom";

type Style = Record<string, number | string | boolean>;

const EDIT_DELAY_MS = 400;
const DISPLAY_MODES: Record<string, [boolean, boolean]> = {
  both: [true, true],
  source: [true, false],
  translated: [false, true],
};

let pending: Style = {};
let timer: ReturnType<typeof setTimeout> | null = null;

const int = (v: string | undefined, fallback: number) => {
  const n = Number.parseInt(v ?? "", 10);
  return Number.isNaN(n) ? fallback : n;
};
const input = (id: string) => byId<HTMLInputElement>(id);

/** "both", "source" or "translated" from the two flags; both false reads as "translated". */
export function displayModeOf(showSource: unknown, showTranslated: unknown): string {
  if (showSource === true && showTranslated === true) return "both";
  if (showSource === true) return "source";
  return "translated";
}

/** The opacity sent for a slider value: 1 to 7 become 8. */
export function liveOpacity(value: number): number {
  return value >= 1 && value <= 7 ? 8 : value;
}

export function opacityLabel(value: number): string {
  return value <= 0 ? translate("subtitle.bgOpacityDefault") : `${liveOpacity(value)}%`;
}

/** min(400, 30 + (lines + 1) x 36) for the chosen line count. */
export function suggestedOverlayHeight(): number {
  const count = int(byId<HTMLSelectElement>("s-multi-line-count")?.value, 3);
  return Math.min(400, 30 + (count + 1) * 36);
}

/**
 * The overlay window height (px) that holds its lines whole: the translation's two lines, the
 * source line and the history lines with the gaps between them (the overlay's style sheet), and
 * the pane's border. Below it the lines are cut at the top and bottom.
 */
export function overlayHeightNeeded(fontSize: number, showSource: boolean, showTranslated: boolean, historyLines: number): number {
  const parts: number[] = [];
  if (historyLines > 0) parts.push(historyLines * fontSize * 0.8 * 1.35 + (historyLines - 1) * 2);
  if (showTranslated) parts.push(fontSize * 2.7);
  if (showSource) parts.push(Math.round(fontSize * 0.65) * 1.45);
  const gaps = Math.max(parts.length - 1, 0) * 6;
  return Math.ceil(parts.reduce((a, b) => a + b, 0) + gaps + 2);
}

/** Says under the window size when the saved height cannot hold the lines at the chosen style. */
export function showFontHeightHint(): void {
  const hint = byId("s-font-height-hint");
  if (!hint) return;
  const { show_source, show_translated } = displayFlags();
  const lines = input("s-multi-line")?.checked === true ? int(byId<HTMLSelectElement>("s-multi-line-count")?.value, 3) : 0;
  const needed = overlayHeightNeeded(int(input("s-font-size")?.value, 24), show_source === true, show_translated === true, lines);
  const short = int(input("s-win-height")?.value, 120) < needed;
  hint.hidden = !short;
  hint.textContent = short ? translate("subtitle.fontHeightHint", { height: needed }) : "";
}

function displayFlags(): Style {
  const checked = document.querySelector<HTMLInputElement>('input[name="s-display-mode"]:checked')?.value ?? "both";
  const [show_source, show_translated] = DISPLAY_MODES[checked] ?? DISPLAY_MODES.both;
  return { show_source, show_translated };
}

async function sendPending(): Promise<void> {
  timer = null;
  const style = pending;
  pending = {};
  const msg = byId("s-style-msg");
  try {
    await callCommand("apply_subtitle_style", { style });
    showFormMessage(msg, translate("common.applied"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

export function queueStyleEdit(edit: Style): void {
  pending = { ...pending, ...edit };
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => void sendPending(), EDIT_DELAY_MS);
}

function raiseHeightForLines(): void {
  const height = input("s-win-height");
  if (!height || input("s-multi-line")?.checked !== true) return;
  const suggested = suggestedOverlayHeight();
  if (int(height.value, 0) < suggested) height.value = String(suggested);
}

function showMultiLineRows(): void {
  const on = input("s-multi-line")?.checked === true;
  for (const id of ["s-multi-line-count-row", "s-multi-line-hint"]) {
    const row = byId(id);
    if (row) row.hidden = !on;
  }
}

function setActiveColor(color: string): void {
  for (const button of Array.from(document.querySelectorAll<HTMLElement>("#settings-tab-subtitle .color-btn"))) {
    button.classList.toggle("active", button.dataset.color === color);
  }
}

function fullStyle(): Style {
  const active = document.querySelector<HTMLElement>("#settings-tab-subtitle .color-btn.active");
  return {
    font_size: int(input("s-font-size")?.value, 24),
    font_color: active?.dataset.color ?? "#ffffff",
    ...displayFlags(),
    hide_delay_ms: int(byId<HTMLSelectElement>("s-auto-hide")?.value, 5000),
    bg_opacity: int(input("s-bg-opacity")?.value, 0),
    multi_line_enabled: input("s-multi-line")?.checked === true,
    multi_line_count: int(byId<HTMLSelectElement>("s-multi-line-count")?.value, 3),
  };
}

async function applyAll(): Promise<void> {
  const msg = byId("s-style-msg");
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
    const partial = pending;
    pending = {};
    try {
      await callCommand("apply_subtitle_style", { style: partial });
    } catch (e) {
      showError(msg, e);
      return;
    }
  }
  showFormMessage(msg, "");
  try {
    await callCommand("apply_subtitle_style", { style: fullStyle() });
    const asked = { width: int(input("s-win-width")?.value, 1000), height: int(input("s-win-height")?.value, 120) };
    await callCommand("set_subtitle_window_size", asked);
    // A size outside the window's range is applied clamped: the fields show what was applied.
    const applied = await loadWindowSize();
    if (applied && (applied.width !== asked.width || applied.height !== asked.height)) {
      showFormMessage(msg, translate("subtitle.sizeClamped", { width: applied.width, height: applied.height }), "warning");
    } else {
      showFormMessage(msg, translate("common.applied"), "success");
    }
  } catch (e) {
    showError(msg, e);
  }
}

function bindLiveEdits(): void {
  const fontSize = input("s-font-size");
  fontSize?.addEventListener("input", () => {
    const label = byId("s-font-size-value");
    if (label) label.textContent = `${fontSize.value}px`;
    queueStyleEdit({ font_size: int(fontSize.value, 24) });
    showFontHeightHint();
  });
  input("s-win-height")?.addEventListener("input", showFontHeightHint);
  const opacity = input("s-bg-opacity");
  opacity?.addEventListener("input", () => {
    const value = int(opacity.value, 0);
    const label = byId("s-bg-opacity-value");
    if (label) label.textContent = opacityLabel(value);
    queueStyleEdit({ bg_opacity: liveOpacity(value) });
  });
  const multi = input("s-multi-line");
  multi?.addEventListener("change", () => {
    showMultiLineRows();
    raiseHeightForLines();
    showFontHeightHint();
    queueStyleEdit({ multi_line_enabled: multi.checked });
  });
  const count = byId<HTMLSelectElement>("s-multi-line-count");
  count?.addEventListener("change", () => {
    raiseHeightForLines();
    showFontHeightHint();
    queueStyleEdit({ multi_line_count: int(count.value, 3) });
  });
  for (const button of Array.from(document.querySelectorAll<HTMLElement>("#settings-tab-subtitle .color-btn"))) {
    button.addEventListener("click", () => {
      setActiveColor(button.dataset.color ?? "");
      queueStyleEdit({ font_color: button.dataset.color ?? "#ffffff" });
    });
  }
  for (const radio of Array.from(document.querySelectorAll<HTMLInputElement>('input[name="s-display-mode"]'))) {
    radio.addEventListener("change", () => {
      queueStyleEdit(displayFlags());
      showFontHeightHint();
    });
  }
  const hide = byId<HTMLSelectElement>("s-auto-hide");
  hide?.addEventListener("change", () => queueStyleEdit({ hide_delay_ms: int(hide.value, 5000) }));
}

async function loadStyle(): Promise<void> {
  try {
    const style = ((await callCommand<Record<string, unknown> | null>("get_subtitle_style")) ?? {}) as Record<string, unknown>;
    const num = (v: unknown) => (typeof v === "number" ? v : undefined);
    const fontSize = num(style.font_size) || 24;
    const fontInput = input("s-font-size");
    if (fontInput) fontInput.value = String(fontSize);
    const fontLabel = byId("s-font-size-value");
    if (fontLabel) fontLabel.textContent = `${fontSize}px`;
    setActiveColor(typeof style.font_color === "string" ? style.font_color : "#ffffff");
    const mode = displayModeOf(style.show_source, style.show_translated);
    const radio = document.querySelector<HTMLInputElement>(`input[name="s-display-mode"][value="${mode}"]`);
    if (radio) radio.checked = true;
    selectValue(byId("s-auto-hide"), String(num(style.hide_delay_ms) ?? 2500));
    const opacity = num(style.bg_opacity) ?? 0;
    const opacityInput = input("s-bg-opacity");
    if (opacityInput) opacityInput.value = String(opacity);
    const opacityText = byId("s-bg-opacity-value");
    if (opacityText) opacityText.textContent = opacityLabel(opacity);
    const multi = input("s-multi-line");
    if (multi) multi.checked = style.multi_line_enabled === true;
    selectValue(byId("s-multi-line-count"), String(num(style.multi_line_count) || 3));
    showMultiLineRows();
  } catch (e) {
    console.error("[main] failed to load subtitle style", e);
  }
  await loadWindowSize();
}

/** Shows the saved window size in its fields; the size, or undefined when it cannot be read. */
async function loadWindowSize(): Promise<{ width: number; height: number } | undefined> {
  try {
    const size = (await callCommand<{ width?: unknown; height?: unknown } | null>("get_subtitle_window_size")) ?? {};
    const applied = {
      width: (typeof size.width === "number" && size.width) || 1000,
      height: (typeof size.height === "number" && size.height) || 120,
    };
    const width = input("s-win-width");
    const height = input("s-win-height");
    if (width) width.value = String(applied.width);
    if (height) height.value = String(applied.height);
    showFontHeightHint();
    return applied;
  } catch (e) {
    console.error("[main] failed to load subtitle window size", e);
    return undefined;
  }
}

export function initSubtitleTab(): void {
  bindLiveEdits();
  window.addEventListener("languagechanged", showFontHeightHint);
  void loadStyle();
  byId("s-save-style-btn")?.addEventListener("click", () => void applyAll());
  byId("s-reset-overlay-btn")?.addEventListener("click", async () => {
    const msg = byId("s-style-msg");
    showFormMessage(msg, "");
    try {
      await callCommand("reset_overlay_position");
      showFormMessage(msg, `${translate("subtitle.resetPosition")} OK`, "success");
    } catch (e) {
      showError(msg, e);
    }
  });
}
