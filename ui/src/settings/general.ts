// The general tab: interface language and theme, start at login, automatic updates, the two global
// shortcuts with their key recorder, the manual update check and the version.
import { callCommand } from "../frame/commands";
import { errorText, showFormMessage } from "../frame/helpers";
import { currentUiLanguage, setUiLanguage, translate } from "../frame/i18n";
import { appVersion, autostartIsEnabled, setAutostart, setWindowTitle } from "../frame/shell";
import { applyTheme, isThemeChoice, loadTheme, saveTheme } from "../frame/theme";
import { byId } from "./dom";
import { hasShortcutModifier, isShortcutPress, shortcutFromKeyEvent } from "./shortcut";
import { initUpdateCheck } from "./update-check";

const DEFAULT_TOGGLE_OVERLAY = "Ctrl+Shift+S";
const DEFAULT_TOGGLE_LOCK = "Ctrl+Shift+L";

function initLanguageSelect(): void {
  const list = byId<HTMLSelectElement>("ui-language");
  if (!list) return;
  list.value = currentUiLanguage();
  list.addEventListener("change", async () => {
    const code = list.value;
    setUiLanguage(code);
    try {
      await callCommand("save_settings", { settings: { language: code } });
    } catch {
      // not reported: the page has switched all the same
    }
    setWindowTitle(translate("app.settingsTitle")).catch(() => {});
  });
}

async function initThemeSelect(): Promise<void> {
  const list = byId<HTMLSelectElement>("ui-theme");
  if (!list) return;
  list.value = await loadTheme();
  list.addEventListener("change", () => {
    const choice = list.value;
    if (!isThemeChoice(choice)) return;
    applyTheme(choice);
    saveTheme(choice).catch((e) => console.error("[general] failed to save theme", e));
  });
}

async function initAutoUpdateToggle(): Promise<void> {
  const toggle = byId<HTMLInputElement>("auto-update");
  if (!toggle) return;
  try {
    const settings = await callCommand<{ auto_update?: unknown } | null>("get_settings");
    toggle.checked = settings?.auto_update !== false;
  } catch (e) {
    console.error("[general] failed to load auto update setting", e);
    toggle.checked = true;
  }
  toggle.disabled = false;
  toggle.addEventListener("change", async () => {
    try {
      await callCommand("save_settings", { settings: { auto_update: toggle.checked } });
    } catch (e) {
      console.error("[general] failed to save auto update setting", e);
      toggle.checked = !toggle.checked;
    }
  });
}

async function initAutostartToggle(): Promise<void> {
  const toggle = byId<HTMLInputElement>("auto-start");
  if (!toggle) return;
  try {
    toggle.checked = (await autostartIsEnabled()) === true;
    toggle.disabled = false;
  } catch (e) {
    console.error("[general] autostart isEnabled failed", e);
    return;
  }
  toggle.addEventListener("change", async () => {
    try {
      await setAutostart(toggle.checked);
    } catch (e) {
      console.error("[general] failed to toggle autostart", e);
      toggle.checked = !toggle.checked;
    }
  });
}

async function initShortcutRecorder(): Promise<void> {
  const overlay = byId<HTMLInputElement>("shortcut-toggle-overlay");
  const lock = byId<HTMLInputElement>("shortcut-toggle-lock");
  if (!overlay || !lock) return;
  const save = async () => {
    const msg = byId("shortcut-msg");
    try {
      await callCommand("save_shortcuts", { toggleOverlay: overlay.value.trim(), toggleLock: lock.value.trim() });
      showFormMessage(msg, translate("common.saved"), "success");
    } catch (e) {
      console.error("[general] failed to save shortcuts", e);
      showFormMessage(msg, `${translate("general.shortcutInvalid")}: ${errorText(e)}`, "error");
    }
  };
  // While a field records, the program's own shortcuts are released so that pressing one
  // records it instead of running it; they are taken again when the field is left.
  const recording = async (on: boolean) => {
    try {
      await callCommand("set_shortcut_recording", { recording: on });
    } catch (e) {
      console.error("[general] failed to switch shortcut recording", e);
    }
  };
  // A page loaded again after its web process died may have lost a field's blur: no field records
  // when the page starts.
  void recording(false);
  for (const field of [overlay, lock]) {
    field.addEventListener("focus", () => void recording(true));
    field.addEventListener("blur", () => void recording(false));
    field.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !hasShortcutModifier(e)) {
        e.stopPropagation();
        field.blur();
        return;
      }
      if (!isShortcutPress(e)) return;
      e.preventDefault();
      const shortcut = shortcutFromKeyEvent(e);
      if (!shortcut) return;
      field.value = shortcut;
      void save();
    });
    field.addEventListener("change", () => void save());
  }
  try {
    const settings = await callCommand<{ shortcuts?: { toggle_overlay?: unknown; toggle_lock?: unknown } } | null>("get_settings");
    const text = (v: unknown, fallback: string) => (typeof v === "string" && v ? v : fallback);
    overlay.value = text(settings?.shortcuts?.toggle_overlay, DEFAULT_TOGGLE_OVERLAY);
    lock.value = text(settings?.shortcuts?.toggle_lock, DEFAULT_TOGGLE_LOCK);
  } catch (e) {
    console.error("[general] failed to load shortcuts", e);
  }
}

async function loadVersion(): Promise<void> {
  const el = byId("app-version");
  if (!el) return;
  try {
    el.textContent = String(await appVersion());
  } catch {
    el.textContent = "--";
  }
}

export function initGeneralTab(): void {
  initLanguageSelect();
  void initThemeSelect();
  void initAutoUpdateToggle();
  void initAutostartToggle();
  initUpdateCheck();
  void initShortcutRecorder();
  void loadVersion();
}
