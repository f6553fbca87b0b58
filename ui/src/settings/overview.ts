// The overview tab: quick settings for the target language and the two providers, and the recent
// history list (its tiles are polled by the status rows under the "o-" prefix).
import { callCommand } from "../frame/commands";
import { showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { byId, selectValue, showError } from "./dom";
import { loadHistory } from "./history";

interface Sections {
  translation?: { target_language?: unknown; provider?: unknown };
  asr?: { provider?: unknown };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

async function loadQuickSettings(): Promise<void> {
  try {
    const settings = (await callCommand<Sections | null>("get_settings")) ?? {};
    selectValue(byId("o-target-lang"), text(settings.translation?.target_language) || "zh-CN");
    const provider = text(settings.translation?.provider);
    if (provider) selectValue(byId("o-translation-provider"), provider);
    const asr = text(settings.asr?.provider);
    if (asr) selectValue(byId("o-asr-provider"), asr);
  } catch (e) {
    console.error("[main] failed to load quick settings:", e);
  }
}

/** The quick-settings patch: the target language, and each provider only when one is chosen. */
export function quickSettingsPatch(target: string, translationProvider: string, asrProvider: string): object {
  const translation: Record<string, string> = { target_language: target };
  if (translationProvider) translation.provider = translationProvider;
  const patch: Record<string, unknown> = { translation };
  if (asrProvider) patch.asr = { provider: asrProvider };
  return patch;
}

async function saveQuickSettings(): Promise<void> {
  const msg = byId("o-quick-msg");
  showFormMessage(msg, "");
  const value = (id: string) => byId<HTMLSelectElement>(id)?.value ?? "";
  const patch = quickSettingsPatch(value("o-target-lang"), value("o-translation-provider"), value("o-asr-provider"));
  try {
    await callCommand("save_settings", { settings: patch });
    await callCommand("reload_translation_config");
    await callCommand("reload_asr_config");
    showFormMessage(msg, translate("common.saved"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

export function initOverviewTab(): void {
  void loadQuickSettings();
  byId("o-save-quick-btn")?.addEventListener("click", () => void saveQuickSettings());
  byId("o-refresh-history-btn")?.addEventListener("click", () => void loadHistory(false, true));
  void loadHistory(false, true);
}
