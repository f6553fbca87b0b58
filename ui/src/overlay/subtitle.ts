// Drawing subtitles: partial and final lines, utterance ids, deltas, the multi-line history, hiding.
import type { NativeEvent } from "../bridge";
import {
  clearLine,
  hasText,
  historyEl,
  isDisplayed,
  overlayEl,
  playLineEnter,
  showLine,
  sourceEl,
  state,
  translatedEl,
} from "./state";

interface SubtitlePayload {
  source: string;
  translated: string | undefined;
  delta: string | undefined;
  final: boolean;
  id: string | undefined;
}

const optionalText = (value: unknown) => (typeof value === "string" ? value : undefined);

function readPayload(payload: unknown): SubtitlePayload {
  if (typeof payload === "string") {
    return { source: payload, translated: undefined, delta: undefined, final: true, id: undefined };
  }
  if (payload !== null && typeof payload === "object") {
    const p = payload as Record<string, unknown>;
    return {
      source: optionalText(p.source) ?? "",
      translated: optionalText(p.translated),
      delta: optionalText(p.delta),
      final: p.is_final !== false,
      id: optionalText(p.utterance_id),
    };
  }
  return { source: "", translated: undefined, delta: undefined, final: true, id: undefined };
}

/** Redraws the history lines from the FIFO, oldest first, while multi-line is on. */
export function renderSubtitleHistory(): void {
  const container = historyEl();
  if (!container) return;
  container.replaceChildren();
  if (!state.multiLineEnabled) return;
  for (const entry of state.lineFifo) {
    const line = document.createElement("div");
    line.className = "subtitle-line subtitle-history-line";
    line.textContent = entry.text;
    container.appendChild(line);
  }
}

/** Puts one final line into the FIFO; a known utterance id replaces its own entry in place. */
export function pushSubtitleHistory(id: string | undefined, text: string): void {
  const existing = hasText(id) ? state.lineFifo.find((entry) => entry.id === id) : undefined;
  if (existing) {
    existing.text = text;
  } else {
    state.lineFifo.push({ id, text });
    while (state.lineFifo.length > state.multiLineCount) state.lineFifo.shift();
  }
  renderSubtitleHistory();
}

function drawSource(line: HTMLElement, sub: SubtitlePayload, hasSource: boolean): void {
  if (hasSource && (sub.final || !hasText(sub.translated))) {
    if (sub.final && line.textContent !== sub.source) playLineEnter(line);
    line.textContent = sub.source;
    showLine(line);
  } else if (!hasSource) {
    line.style.display = "none";
  }
  if (!state.showSource) line.style.display = "none";
}

function drawTranslated(line: HTMLElement, sub: SubtitlePayload, hasSource: boolean): void {
  if (!state.showTranslated && hasSource) {
    clearLine(line);
    return;
  }
  const hasId = hasText(sub.id);
  if (hasId && sub.id !== state.lastUtteranceId) {
    state.lastUtteranceId = sub.id;
    line.textContent = "";
    state.enterPending = true;
  }
  if (!sub.final && hasText(sub.translated)) {
    const next = sub.translated.trim();
    const current = (line.textContent ?? "").trim();
    // A shorter partial never replaces a longer text of the same utterance.
    if (!(hasId && next.length < current.length) && line.textContent !== next) line.textContent = next;
    showLine(line);
  } else if (sub.final && hasText(sub.translated)) {
    const next = sub.translated.trim();
    if (line.textContent !== next) {
      line.textContent = next;
      if (!hasId) playLineEnter(line);
    }
    showLine(line);
  } else if (!sub.final && hasText(sub.delta)) {
    const text = line.textContent ?? "";
    if (!text.endsWith(sub.delta)) line.textContent = text + sub.delta;
    showLine(line);
  } else {
    clearLine(line);
  }
  if (state.enterPending && hasText(line.textContent)) {
    playLineEnter(line);
    state.enterPending = false;
  }
}

/** Draws one delivery of the "subtitle" event; a repeated delivery changes nothing visible. */
export function handleSubtitleEvent(event: NativeEvent): void {
  const sub = readPayload(event?.payload);
  const source = sourceEl();
  const translated = translatedEl();
  console.log("[overlay] subtitle event:", event?.payload);
  console.log("[overlay] elements:", source, translated);
  const hasSource = hasText(sub.source);

  clearTimeout(state.previewTimer);
  state.previewTimer = undefined;
  state.previewActive = false;

  if (state.multiLineEnabled && sub.final) {
    const line = hasText(sub.translated) ? sub.translated.trim() : sub.source.trim();
    if (line !== "") pushSubtitleHistory(sub.id, line);
  }
  if (source) drawSource(source, sub, hasSource);
  if (translated) drawTranslated(translated, sub, hasSource);

  const shown = (line: HTMLElement | null) => !!line && isDisplayed(line) && hasText(line.textContent);
  const something = shown(source) || shown(translated) || (state.multiLineEnabled && state.lineFifo.length > 0);
  const preview = overlayEl();
  if (preview) {
    // Only real changes touch the classes: every write of the class attribute, even an unchanged
    // one, has the painted region measured again.
    if (preview.classList.contains("has-subtitle") !== something) preview.classList.toggle("has-subtitle", something);
    if (something && preview.classList.contains("is-auto-hidden")) preview.classList.remove("is-auto-hidden");
  }
}

/** Fades both lines out on "hide-subtitle"; their texts stay for the next event to rewrite. */
export function hideSubtitles(): void {
  for (const line of [sourceEl(), translatedEl()]) if (line) line.style.opacity = "0";
  const preview = overlayEl();
  preview?.classList.remove("has-subtitle");
  preview?.classList.add("is-auto-hidden");
  state.lineFifo = [];
  renderSubtitleHistory();
  state.previewActive = false;
}
