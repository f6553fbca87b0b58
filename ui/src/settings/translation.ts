// The translation card of the AI tab: target language, provider and its fields with defaults that
// fill only empty fields, saved as the flat patch that the settings merge routes to "translation".
import { callCommand } from "../frame/commands";
import { showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { byId, fieldText, selectValue, setField, setRowShown, showError } from "./dom";

type Section = Record<string, unknown>;

const OPENAI_LIKE = ["openai", "deepseek", "openrouter", "lm_studio", "ollama"];
const LOCAL_SERVERS = ["lm_studio", "ollama"];
const ALL_ROWS = [
  "s-base-url-row",
  "s-model-row",
  "s-api-key-row",
  "s-gemini-row",
  "s-gemini-model-row",
  "s-azure-row",
  "s-azure-endpoint-row",
  "s-azure-region-row",
  "s-xunfei-appid-row",
  "s-xunfei-key-row",
  "s-xunfei-secret-row",
];
const GEMINI_MODEL = "gemini-2.0-flash";
const AZURE_ENDPOINT = "https://api.cognitive.microsofttranslator.com";

/** Field defaults per provider, filled only into fields that are empty. */
export const PROVIDER_DEFAULTS: Record<string, Record<string, string>> = {
  openai: { "s-api-base-url": "https://api.openai.com/v1", "s-api-model": "gpt-4o-mini" },
  deepseek: { "s-api-base-url": "https://api.deepseek.com/v1", "s-api-model": "deepseek-chat" },
  openrouter: { "s-api-base-url": "https://openrouter.ai/api/v1", "s-api-model": "openai/gpt-4o-mini" },
  gemini: { "s-gemini-model": GEMINI_MODEL },
  azure: { "s-azure-endpoint": AZURE_ENDPOINT },
  lm_studio: { "s-api-base-url": "http://localhost:1234/v1", "s-api-model": "Qwen3-35B-A3B" },
  ollama: { "s-api-base-url": "http://localhost:11434/v1", "s-api-model": "qwen2.5" },
};

/** The provider's defaults for the fields that are empty now (blanks count as empty). */
export function defaultsToFill(provider: string, current: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [id, value] of Object.entries(PROVIDER_DEFAULTS[provider] ?? {})) {
    const now = current[id] ?? "";
    const empty = id === "s-gemini-model" ? now.trim() === "" : now === "";
    if (empty) out[id] = value;
  }
  return out;
}

const providerValue = () => byId<HTMLSelectElement>("s-translation-provider")?.value ?? "";

export function showTranslationProviderFields(): void {
  for (const id of ALL_ROWS) setRowShown(id, false);
  const provider = providerValue();
  if (provider === "none") return;
  const rows: string[] = [];
  if (OPENAI_LIKE.includes(provider)) {
    rows.push("s-base-url-row", "s-model-row");
    if (!LOCAL_SERVERS.includes(provider)) rows.push("s-api-key-row");
  }
  const current: Record<string, string> = {};
  for (const id of Object.keys(PROVIDER_DEFAULTS[provider] ?? {})) current[id] = byId<HTMLInputElement>(id)?.value ?? "";
  for (const [id, value] of Object.entries(defaultsToFill(provider, current))) setField(id, value);
  if (provider === "gemini") rows.push("s-gemini-row", "s-gemini-model-row");
  if (provider === "azure") rows.push("s-azure-row", "s-azure-endpoint-row", "s-azure-region-row");
  if (provider === "xunfei") rows.push("s-xunfei-appid-row", "s-xunfei-key-row", "s-xunfei-secret-row");
  for (const id of rows) setRowShown(id, true);
}

/** The flat save form: target language and provider, and the provider's object under its name. */
export function translationForm(): Section {
  const target = byId<HTMLSelectElement>("s-target-lang")?.value.trim() ?? "";
  const provider = providerValue().trim();
  const form: Section = { target_language: target, provider };
  if (OPENAI_LIKE.includes(provider)) {
    form[provider] = {
      base_url: fieldText("s-api-base-url"),
      api_key: LOCAL_SERVERS.includes(provider) ? "not-needed" : fieldText("s-api-key"),
      model: fieldText("s-api-model"),
      target_language: target,
    };
  } else if (provider === "gemini") {
    form.gemini = { api_key: fieldText("s-gemini-api-key"), model: fieldText("s-gemini-model") || GEMINI_MODEL, target_language: target };
  } else if (provider === "azure") {
    form.azure = {
      api_key: fieldText("s-azure-api-key"),
      endpoint: fieldText("s-azure-endpoint") || AZURE_ENDPOINT,
      region: fieldText("s-azure-region"),
      target_language: target,
    };
  } else if (provider === "xunfei") {
    form.xunfei = {
      app_id: fieldText("s-xunfei-appid"),
      api_key: fieldText("s-xunfei-api-key"),
      api_secret: fieldText("s-xunfei-api-secret"),
      target_language: target,
    };
  }
  return form;
}

async function saveTranslation(): Promise<void> {
  const msg = byId("s-settings-msg");
  showFormMessage(msg, "");
  try {
    await callCommand("save_settings", { settings: translationForm() });
    await callCommand("reload_translation_config");
    showFormMessage(msg, translate("common.saved"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

async function loadTranslation(): Promise<void> {
  try {
    const settings = ((await callCommand<Section | null>("get_settings")) ?? {}) as Section;
    const raw = settings.translation;
    const section = (raw && typeof raw === "object" ? raw : {}) as Section;
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    selectValue(byId("s-target-lang"), text(section.target_language) || "zh-CN");
    const provider = text(section.provider) || "none";
    selectValue(byId("s-translation-provider"), provider);
    const saved = (section[provider] && typeof section[provider] === "object" ? section[provider] : {}) as Section;
    setField("s-api-base-url", saved.base_url);
    setField("s-api-model", saved.model);
    for (const id of ["s-api-key", "s-gemini-api-key", "s-azure-api-key", "s-xunfei-api-key"]) setField(id, saved.api_key);
    setField("s-gemini-model", text(saved.model) || GEMINI_MODEL);
    setField("s-azure-endpoint", saved.endpoint);
    setField("s-azure-region", saved.region);
    setField("s-xunfei-appid", saved.app_id);
    setField("s-xunfei-api-secret", saved.api_secret);
    showTranslationProviderFields();
  } catch (e) {
    console.error("[main] failed to load translation settings", e);
  }
}

export function initTranslationTab(): void {
  byId("s-translation-provider")?.addEventListener("change", showTranslationProviderFields);
  void loadTranslation();
  byId("s-save-settings-btn")?.addEventListener("click", () => void saveTranslation());
}
