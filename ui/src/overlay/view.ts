// Start of the overlay view: style and lock, controls, dragging, and the native events it draws.
import { viewReady } from "../bridge";
import { callCommand, frontendLog, listenEvent } from "../frame/commands";
import { errorText } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { startupUpdateCheck } from "../updater/flow";
import { hideStatusBanner, showStatusBanner } from "./banner";
import { watchPaintedRegion } from "./paint";
import { showStylePreview } from "./preview";
import { overlayEl, state } from "./state";
import { applyOverlayStyles, type SubtitleStyle } from "./styles";
import { handleSubtitleEvent, hideSubtitles, renderSubtitleHistory } from "./subtitle";

const MAX_LINES = 10;

/** Reloads the display switches, hide delay and multi-line settings from the saved style. */
export async function refreshStyleState(): Promise<void> {
  try {
    const style = (await callCommand<SubtitleStyle | null>("get_subtitle_style")) ?? {};
    state.showSource = style.show_source !== false;
    state.showTranslated = style.show_translated !== false;
    state.hideDelayMs = typeof style.hide_delay_ms === "number" ? style.hide_delay_ms : 2500;
    const enabled = style.multi_line_enabled === true;
    const raw = typeof style.multi_line_count === "number" && style.multi_line_count !== 0 ? style.multi_line_count : 3;
    const count = Math.min(MAX_LINES, Math.max(1, raw));
    if (state.multiLineEnabled && !enabled) state.lineFifo = [];
    state.multiLineEnabled = enabled;
    state.multiLineCount = count;
    while (state.lineFifo.length > count) state.lineFifo.shift();
    renderSubtitleHistory();
  } catch (e) {
    console.error("[overlay] refreshStyleState failed:", e);
  }
}

export function setLockButton(locked: boolean): void {
  const button = document.getElementById("lock-btn");
  if (button) {
    const text = translate(locked ? "overlay.unlock" : "overlay.lock");
    button.textContent = text;
    button.setAttribute("title", text);
  }
  overlayEl()?.classList.toggle("is-locked", locked);
}

function onClick(id: string, handler: () => void): void {
  document.getElementById(id)?.addEventListener("click", handler);
}

function wireControls(): void {
  overlayEl()?.addEventListener("mousedown", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (state.overlayLocked || target?.closest(".ctrl-btn, .usage-banner")) return;
    callCommand("start_dragging").catch(() => {});
  });
  onClick("lock-btn", async () => {
    const locked = !state.overlayLocked;
    try {
      await callCommand("set_window_locked", { locked });
    } catch (e) {
      console.error("[overlay] set_window_locked failed:", e);
      return;
    }
    state.overlayLocked = locked;
    setLockButton(locked);
    await applyOverlayStyles();
  });
  onClick("settings-btn", () => {
    callCommand("open_settings_panel").catch((e) => console.error("[overlay] open_settings_panel failed:", e));
  });
  onClick("close-btn", () => {
    callCommand("exit_app").catch((e) => console.error("[overlay] exit_app failed:", e));
  });
}

function listenLogged(name: string, handler: Parameters<typeof listenEvent>[1]): void {
  listenEvent(name, handler).catch((e) => console.error(`[overlay] ${name} listen failed:`, e));
}

export async function initOverlayView(): Promise<void> {
  await applyOverlayStyles();
  watchPaintedRegion();
  viewReady();
  await refreshStyleState();
  try {
    state.overlayLocked = (await callCommand<boolean>("get_window_locked")) === true;
    setLockButton(state.overlayLocked);
  } catch {
    state.overlayLocked = false;
  }
  wireControls();

  await listenEvent("style-changed", async () => {
    frontendLog("[overlay] style-changed received, re-applying styles");
    await refreshStyleState();
    void applyOverlayStyles();
    showStylePreview();
  });

  listenEvent<unknown>("lock-changed", (e) => {
    state.overlayLocked = Boolean(e.payload);
    setLockButton(state.overlayLocked);
    void applyOverlayStyles();
  }).catch(() => {});
  listenEvent("subtitle", handleSubtitleEvent).catch((e) => {
    console.error("[overlay] subtitle listen failed:", e);
    document.title = "LISTEN-ERR-" + errorText(e);
  });
  listenLogged("hide-subtitle", hideSubtitles);
  listenLogged("usage-error", (e) => {
    if ((e.payload as { kind?: unknown } | null)?.kind === "auth_expired") showStatusBanner("auth_expired");
  });
  listenLogged("asr-connection", (e) => {
    const connection = (e.payload as { state?: unknown } | null)?.state;
    if (connection === "reconnecting") {
      showStatusBanner("reconnecting");
    } else if (connection === "ok" && state.currentBanner?.kind === "reconnecting") {
      hideStatusBanner();
      state.currentBanner = undefined;
    }
  });
  listenLogged("backend-restart-failed", () => showStatusBanner("backend_failed"));

  window.addEventListener("languagechanged", () => {
    // Applying the texts rewrites the lock button with its markup key; give it back its state.
    setLockButton(state.overlayLocked);
    const banner = document.getElementById("usage-blocked");
    if (state.currentBanner && banner?.classList.contains("is-visible")) showStatusBanner(state.currentBanner.kind);
  });
  void startupUpdateCheck();
}
