// State of the overlay view, one per overlay page, and the elements it draws into.

export interface FifoEntry {
  id: string | undefined;
  text: string;
}

export type BannerKind = "auth_expired" | "backend_failed" | "reconnecting";

export interface OverlayViewState {
  overlayLocked: boolean;
  showSource: boolean;
  showTranslated: boolean;
  hideDelayMs: number;
  multiLineEnabled: boolean;
  multiLineCount: number;
  lineFifo: FifoEntry[];
  lastUtteranceId: string | undefined;
  enterPending: boolean;
  previewActive: boolean;
  previewTimer: ReturnType<typeof setTimeout> | undefined;
  currentBanner: { kind: BannerKind } | undefined;
}

/** hide_delay_ms values that mean "never hide". */
export const HIDE_NEVER = [0, 4294967295];

export function initialOverlayState(): OverlayViewState {
  return {
    overlayLocked: false,
    showSource: true,
    showTranslated: true,
    hideDelayMs: 2500,
    multiLineEnabled: false,
    multiLineCount: 3,
    lineFifo: [],
    lastUtteranceId: undefined,
    enterPending: false,
    previewActive: false,
    previewTimer: undefined,
    currentBanner: undefined,
  };
}

export const state: OverlayViewState = initialOverlayState();

export const overlayEl = () => document.getElementById("subtitle-preview");
export const sourceEl = () => document.getElementById("subtitle-source");
export const translatedEl = () => document.getElementById("subtitle-translated");
export const historyEl = () => document.getElementById("subtitle-history");

/** True when the text, trimmed, is not empty. */
export function hasText(value: string | null | undefined): value is string {
  return typeof value === "string" && value.trim() !== "";
}

export function isDisplayed(el: HTMLElement): boolean {
  return el.style.display !== "none";
}

/** How long each held step of a line's rise shows (the style sheet draws the steps). */
const RISE_STEP_MS = 60;
const RISE_STEPS = 2;
const riseTimers = new WeakMap<HTMLElement, ReturnType<typeof setTimeout>>();

/** Shows step `step` of the rise, then the next one after a step's time; past the last the line
 * rests in place. */
function stepRise(line: HTMLElement, step: number): void {
  clearTimeout(riseTimers.get(line));
  if (step > RISE_STEPS) {
    riseTimers.delete(line);
    delete line.dataset.rise;
    return;
  }
  line.dataset.rise = String(step);
  riseTimers.set(line, setTimeout(() => stepRise(line, step + 1), RISE_STEP_MS));
}

/** Restarts the enter animation of a line, also while it is still running. */
export function playLineEnter(line: HTMLElement): void {
  line.classList.remove("line-enter");
  void line.offsetWidth;
  line.classList.add("line-enter");
  stepRise(line, 1);
}

export function showLine(line: HTMLElement): void {
  if (line.style.display !== "block") line.style.display = "block";
  if (line.style.opacity !== "1") line.style.opacity = "1";
}

export function clearLine(line: HTMLElement): void {
  line.textContent = "";
  line.style.display = "none";
}
