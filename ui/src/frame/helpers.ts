// Small helpers shared by the views: form messages, error texts, HTML escaping, busy buttons.
import { translate } from "./i18n";

export type MessageKind = "" | "success" | "error" | "warning";

export function showFormMessage(el: Element | null | undefined, text: string, kind: MessageKind = ""): void {
  if (!el) return;
  el.textContent = text;
  el.setAttribute("class", kind ? `form-msg ${kind}` : "form-msg");
}

/** The error's message when it has one, else the value as text (command rejections are plain strings). */
export function errorText(error: unknown): string {
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (message !== undefined && message !== null) return String(message);
  }
  return String(error);
}

/** Maps an account-service error text to the phrase the user sees. */
export function mapApiError(error: unknown): string {
  const text = errorText(error).toLowerCase();
  if (text.includes("unauthorized") || text.includes("not authenticated")) return translate("api.errorUnauthorized");
  if (text.includes("network error")) return translate("api.errorNetwork");
  if (text.includes("server error")) return translate("api.errorServer");
  return translate("api.errorNetwork");
}

/** Escapes text for element content (quotes stay, so never use it inside an attribute value). */
export function escapeHtml(text: string): string {
  const el = document.createElement("div");
  el.textContent = text;
  return el.innerHTML;
}

/**
 * Marks a button busy ("...") or restores it; returns the text kept or restored. A busy button is
 * disabled unless it stays pressable (pressing it again starts the work anew); marking a busy
 * button busy again keeps its own text.
 */
export function setButtonBusy(
  button: HTMLElement | null | undefined,
  busy: boolean,
  text?: string,
  options: { pressable?: boolean } = {},
): string | undefined {
  if (!button) return undefined;
  if (busy) {
    const old = button.dataset.originalText ?? button.textContent ?? "";
    button.setAttribute("aria-busy", "true");
    if (!options.pressable) button.setAttribute("disabled", "true");
    button.dataset.originalText = old;
    button.textContent = "...";
    return old;
  }
  button.removeAttribute("aria-busy");
  button.removeAttribute("disabled");
  const restored = text || button.dataset.originalText || "";
  if (restored) button.textContent = restored;
  delete button.dataset.originalText;
  return restored;
}

// Whether the settings panel is open: the native side says so with settingsOpened and
// settingsClosed; before either, a visible page counts as open.
let panelOpen: boolean | undefined;

/**
 * Runs `update` whenever what the settings panel shows may have changed: the panel opened or
 * closed, another tab chosen, the page shown or hidden. Timers that only feed what is seen
 * (status rows, the level meter) start and stop there, so a hidden page rests.
 */
export function onSightChange(update: () => void): void {
  const panel = document.getElementById("settings-panel");
  panel?.addEventListener("settingsOpened", () => {
    panelOpen = true;
    update();
  });
  panel?.addEventListener("settingsClosed", () => {
    panelOpen = false;
    update();
  });
  panel?.addEventListener("tabchanged", update);
  document.addEventListener("visibilitychange", update);
}

/** Whether the element can be seen: the page is visible, the panel open and the element's tab shown. */
export function inSight(el: Element | null | undefined): boolean {
  if (!el || document.visibilityState !== "visible" || panelOpen === false) return false;
  const tab = el.closest(".settings-tab-content");
  return !tab || tab.classList.contains("active");
}
