// The settings panel's frame in the "settings" window: title, drag, close, the panel events,
// the eight tabs with their keyboard navigation, and the start of every tab in a fixed order.
import { callCommand, listenEvent } from "../frame/commands";
import { translate } from "../frame/i18n";
import { setWindowTitle } from "../frame/shell";
import { startStatusPolling } from "../frame/status";
import { initAccountTab, refreshAccountStatus } from "../settings/account";
import { initAiServiceTab } from "../settings/asr";
import { initAudioTab } from "../settings/audio";
import { initGeneralTab } from "../settings/general";
import { initHistoryTab, loadHistory, reloadHistoryLists } from "../settings/history";
import { initOverviewTab } from "../settings/overview";
import { initSecretToggles } from "../settings/secrets";
import { initSubtitleTab } from "../settings/subtitle";
import { initSupportTab } from "../settings/support";
import { initTranslationTab } from "../settings/translation";

let tabButtons: HTMLElement[] = [];
let tabContents: HTMLElement[] = [];

function setTitle(): void {
  setWindowTitle(translate("app.settingsTitle")).catch(() => {});
}

function closePanel(): void {
  callCommand("close_settings_panel").catch((e) => console.error("[main] close_settings_panel failed:", e));
}

export function activateSettingsTab(tab?: string | null): void {
  if (!tab) return;
  const button = tabButtons.find((b) => b.dataset.tab === tab);
  if (!button) return;
  for (const el of [...tabButtons, ...tabContents]) el.classList.remove("active");
  button.classList.add("active");
  button.focus();
  document.getElementById("settings-tab-" + tab)?.classList.add("active");
  document.getElementById("settings-panel")?.dispatchEvent(new CustomEvent("tabchanged", { detail: tab }));
  if (tab === "history") void loadHistory(true, false);
  else if (tab === "overview") void loadHistory(false, true);
}

function onTabKey(e: KeyboardEvent, index: number): void {
  const n = tabButtons.length;
  let next: number;
  if (e.key === "ArrowDown") next = (index + 1) % n;
  else if (e.key === "ArrowUp") next = (index - 1 + n) % n;
  else if (e.key === "Home") next = 0;
  else if (e.key === "End") next = n - 1;
  else return;
  e.preventDefault();
  if (next !== index) activateSettingsTab(tabButtons[next].dataset.tab);
}

export async function initSettingsPanel(): Promise<void> {
  for (const el of [document.documentElement, document.body]) el.style.background = "transparent";
  document.body.style.margin = "0";
  document.body.style.padding = "0";
  document.body.style.overflow = "hidden";
  setTitle();
  for (const id of ["app", "subtitle-preview"]) {
    const el = document.getElementById(id);
    if (el) el.style.display = "none";
  }
  document.getElementById("settings-panel")?.classList.add("settings-mode", "active");

  document.querySelector(".settings-titlebar")?.addEventListener("mousedown", (e) => {
    if (e.target instanceof Element && e.target.closest(".win-btn")) return;
    callCommand("start_dragging").catch(() => {});
  });
  document.getElementById("minimize-settings-btn")?.addEventListener("click", closePanel);
  document.getElementById("close-settings-btn")?.addEventListener("click", closePanel);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closePanel();
  });
  for (const name of ["settingsClosed", "settingsOpened"]) {
    listenEvent(name, () => {
      document.getElementById("settings-panel")?.dispatchEvent(new CustomEvent(name));
    }).catch(() => {});
  }

  tabButtons = Array.from(document.querySelectorAll<HTMLElement>(".settings-tab-btn"));
  tabContents = Array.from(document.querySelectorAll<HTMLElement>(".settings-tab-content"));
  tabButtons.forEach((button, index) => {
    button.addEventListener("click", () => activateSettingsTab(button.dataset.tab));
    button.addEventListener("keydown", (e) => onTabKey(e, index));
  });

  window.addEventListener("languagechanged", () => {
    setTitle();
    startStatusPolling("s-");
    startStatusPolling("o-");
    refreshAccountStatus();
    void reloadHistoryLists();
  });

  initSecretToggles();
  startStatusPolling("s-");
  startStatusPolling("o-");
  initAudioTab();
  initSubtitleTab();
  initAiServiceTab();
  initTranslationTab();
  await initAccountTab();
  initHistoryTab();
  initOverviewTab();
  initSupportTab();
  initGeneralTab();
}
