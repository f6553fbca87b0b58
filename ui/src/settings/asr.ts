// The speech-recognition card of the AI tab: provider and its fields, language, low latency, the
// hosted gateway's threshold and region, the local models, and the save of the "asr" section.
import { callCommand } from "../frame/commands";
import { showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { byId, el, fieldText, selectValue, setField, setRowShown, showError } from "./dom";
import { initLocalModels, loadLocalModels, updateModelRequiredHint } from "./models";

type Section = Record<string, unknown>;

const PROVIDER_ROWS: Record<string, string[]> = {
  tessivane_gateway: ["s-asr-threshold-row", "s-asr-gateway-region-row"],
  faster_whisper: ["s-asr-model-row"],
  openai_whisper: ["s-asr-api-row"],
  openai_realtime: ["s-asr-api-row"],
  mistral: ["s-asr-mistral-row", "s-asr-mistral-model-row"],
  azure: ["s-asr-azure-key-row", "s-asr-azure-region-row"],
  azure_streaming: ["s-asr-azure-key-row", "s-asr-azure-region-row"],
  xunfei: ["s-asr-xunfei-appid-row", "s-asr-xunfei-key-row"],
};
const ALL_ROWS = [...new Set(Object.values(PROVIDER_ROWS).flat())];
const MISTRAL_MODEL = "voxtral-mini-latest";

let savedRegion = "auto";
let regionsFilled = false;

const obj = (v: unknown): Section => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Section) : {});
const providerValue = () => byId<HTMLSelectElement>("s-asr-provider")?.value ?? "";

/** The slider's integer value, 25 when it does not parse. */
function sliderValue(): number {
  const n = Number.parseInt(byId<HTMLInputElement>("s-asr-threshold")?.value ?? "", 10);
  return Number.isNaN(n) ? 25 : n;
}

/** The slider's threshold as sent: value / 100 clamped to 0.1..0.5. */
export function thresholdFromSlider(value: number): number {
  return Math.min(0.5, Math.max(0.1, value / 100));
}

function showThresholdLabel(): void {
  const label = byId("s-asr-threshold-value");
  if (label) label.textContent = (sliderValue() / 100).toFixed(2);
}

export interface Region {
  id?: unknown;
  name?: unknown;
  latency_ms?: unknown;
}

/** A region's option text: its name, with " (Nms)" when the latency is above 0. */
export function regionLabel(region: Region): string {
  const name = region.name === undefined || region.name === null ? "" : String(region.name);
  return typeof region.latency_ms === "number" && region.latency_ms > 0 ? `${name} (${region.latency_ms}ms)` : name;
}

export async function loadGatewayRegions(): Promise<void> {
  const list = byId<HTMLSelectElement>("s-asr-gateway-region");
  if (!list) return;
  const wanted = regionsFilled ? list.value : savedRegion || "auto";
  list.disabled = true;
  try {
    const regions = await callCommand<unknown>("get_gateway_regions");
    const rows = (Array.isArray(regions) ? regions : []) as Region[];
    list.replaceChildren(
      ...rows.map((r) => el("option", { text: regionLabel(r ?? {}), attrs: { value: String(r?.id ?? "") } })),
    );
  } catch (e) {
    console.error("[asr] failed to load gateway regions", e);
    list.replaceChildren(el("option", { i18n: "aiService.gatewayRegionAuto", attrs: { value: "auto" } }));
    showFormMessage(byId("s-asr-msg"), translate("api.errorNetwork"), "warning");
  }
  regionsFilled = true;
  selectValue(list, wanted || "auto");
  list.disabled = false;
}

export function showAsrProviderFields(): void {
  for (const id of ALL_ROWS) setRowShown(id, false);
  const provider = providerValue();
  for (const id of PROVIDER_ROWS[provider] ?? []) setRowShown(id, true);
  if (provider === "mistral" && !fieldText("s-asr-mistral-model")) setField("s-asr-mistral-model", MISTRAL_MODEL);
  if (provider === "tessivane_gateway") void loadGatewayRegions();
}

/**
 * The "asr" patch. The hosted gateway's object carries only the two fields this form owns: the
 * patch merges key by key, and the session fields written by a renewed hosted session must not be
 * overwritten by the values this page read at start.
 */
export function asrForm(): Section {
  const provider = providerValue();
  const form: Section = {
    provider,
    language: byId<HTMLSelectElement>("s-asr-language")?.value || "auto",
    vad: { low_latency: byId<HTMLInputElement>("s-asr-low-latency")?.checked === true },
  };
  if (provider === "faster_whisper") form.model = byId<HTMLSelectElement>("s-asr-model")?.value ?? "";
  else if (provider === "openai_whisper" || provider === "openai_realtime") form[provider] = { api_key: fieldText("s-asr-api-key") };
  else if (provider === "mistral")
    form.mistral = { api_key: fieldText("s-asr-mistral-key"), model: fieldText("s-asr-mistral-model") || MISTRAL_MODEL };
  else if (provider === "azure" || provider === "azure_streaming")
    form.azure = { api_key: fieldText("s-asr-azure-key"), region: fieldText("s-asr-azure-region") };
  else if (provider === "xunfei") form.xunfei = { app_id: fieldText("s-asr-xunfei-appid"), api_key: fieldText("s-asr-xunfei-key") };
  else if (provider === "tessivane_gateway")
    form.tessivane_gateway = {
      turn_detection_threshold: thresholdFromSlider(sliderValue()),
      region: byId<HTMLSelectElement>("s-asr-gateway-region")?.value || "auto",
    };
  return form;
}

async function saveAsr(): Promise<void> {
  const msg = byId("s-asr-msg");
  showFormMessage(msg, "");
  const form = asrForm();
  try {
    await callCommand("save_settings", { settings: { asr: form } });
    if (form.provider === "tessivane_gateway") {
      const token = await callCommand<string>("get_auth_token");
      if (token) await callCommand("apply_hosted_asr_config", { token });
    }
    await callCommand("reload_asr_config");
    showFormMessage(msg, translate("common.saved"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

async function loadAsr(): Promise<void> {
  try {
    const settings = obj(await callCommand("get_settings"));
    const asr = obj(settings.asr);
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    selectValue(byId("s-asr-provider"), text(asr.provider) || "faster_whisper");
    selectValue(byId("s-asr-language"), text(asr.language) || "auto");
    const lowLatency = byId<HTMLInputElement>("s-asr-low-latency");
    if (lowLatency) lowLatency.checked = obj(asr.vad).low_latency === true;
    selectValue(byId("s-asr-model"), text(asr.model) || "base");
    const provider = text(asr.provider);
    setField("s-asr-api-key", provider === "openai_whisper" || provider === "openai_realtime" ? obj(asr[provider]).api_key : "");
    setField("s-asr-mistral-key", obj(asr.mistral).api_key);
    setField("s-asr-mistral-model", obj(asr.mistral).model);
    setField("s-asr-azure-key", obj(asr.azure).api_key);
    setField("s-asr-azure-region", obj(asr.azure).region);
    setField("s-asr-xunfei-appid", obj(asr.xunfei).app_id);
    setField("s-asr-xunfei-key", obj(asr.xunfei).api_key);
    const gateway = obj(asr.tessivane_gateway);
    const threshold = typeof gateway.turn_detection_threshold === "number" ? gateway.turn_detection_threshold : 0.25;
    const slider = byId<HTMLInputElement>("s-asr-threshold");
    if (slider) slider.value = String(Math.round(threshold * 100));
    const label = byId("s-asr-threshold-value");
    if (label) label.textContent = threshold.toFixed(2);
    savedRegion = text(gateway.region) || "auto";
    showAsrProviderFields();
  } catch (e) {
    console.error("[asr] failed to load settings", e);
  }
  await loadLocalModels();
}

export function initAiServiceTab(): void {
  initLocalModels();
  byId("s-asr-provider")?.addEventListener("change", () => {
    showAsrProviderFields();
    updateModelRequiredHint(true);
  });
  byId("s-asr-model")?.addEventListener("change", () => updateModelRequiredHint(false));
  byId("s-asr-threshold")?.addEventListener("input", showThresholdLabel);
  void loadAsr();
  byId("s-save-asr-btn")?.addEventListener("click", () => void saveAsr());
}
