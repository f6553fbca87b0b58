import { beforeAll, describe, expect, it } from "vitest";
import { installPage } from "./fixture";

let account: typeof import("../../src/settings/account");
let models: typeof import("../../src/settings/models");
let asr: typeof import("../../src/settings/asr");
let translation: typeof import("../../src/settings/translation");
let overview: typeof import("../../src/settings/overview");
let i18n: typeof import("../../src/frame/i18n");

beforeAll(async () => {
  installPage("settings");
  account = await import("../../src/settings/account");
  models = await import("../../src/settings/models");
  asr = await import("../../src/settings/asr");
  translation = await import("../../src/settings/translation");
  overview = await import("../../src/settings/overview");
  i18n = await import("../../src/frame/i18n");
});

describe("isPlausibleToken", () => {
  it.each([
    ["eyJhbGciOi.eyJzdWIi.c2ln", true],
    ["eyJ..", true],
    ["eyJhbGciOi.eyJzdWIi", false],
    ["eyJa.b.c.d", false],
    ["xeyJ.a.b", false],
    ["abc.def.ghi", false],
    ["", false],
    [null, false],
    [42, false],
  ])("%j is %s", (token, plausible) => {
    expect(account.isPlausibleToken(token)).toBe(plausible);
  });
});

describe("downloadPercent", () => {
  it.each([
    [0, 100, 0],
    [50, 100, 50],
    [1, 3, 33],
    [2, 3, 67],
    [150, 100, 100],
    [10, null, null],
    [10, 0, null],
    [10, undefined, null],
    [undefined, 100, 0],
  ])("%j of %j is %j", (done, total, percent) => {
    expect(models.downloadPercent(done, total)).toBe(percent);
  });
});

describe("sizeText", () => {
  it.each([
    [77594624, "74.0 MB"],
    [145217532, "138.5 MB"],
    [0, "0.0 MB"],
    [52429, "0.1 MB"],
    [null, ""],
    [undefined, ""],
    ["1024", ""],
  ])("%j bytes read %j", (bytes, text) => {
    expect(models.sizeText(bytes)).toBe(text);
  });
});

describe("modelDisplayName", () => {
  it.each([
    ["zh-CN", { id: "faster-whisper-base" }, "Faster Whisper base（本地识别，推荐）"],
    ["en", { id: "silero-vad" }, "Silero VAD (voice activity detection for local recognition, required when using Local Whisper)"],
    ["zh-CN", { id: "whisper-x", description_zh: "中文说明", description_en: "English" }, "中文说明"],
    ["ja", { id: "whisper-x", description_zh: "中文说明", description_en: "English" }, "English"],
    ["en", { id: "whisper-x", description_en: "" }, "whisper-x"],
  ])("in %s, %j is %j", (language, record, name) => {
    i18n.setUiLanguage(language);
    expect(models.modelDisplayName(record)).toBe(name);
  });
});

describe("gateway regions", () => {
  it.each([
    [{ id: "jp", name: "Tokyo", latency_ms: 37 }, "Tokyo (37ms)"],
    [{ id: "sg", name: "Singapore", latency_ms: 0 }, "Singapore"],
    [{ id: "usw", name: "US West" }, "US West"],
    [{ id: "eu", name: "Frankfurt", latency_ms: "80" }, "Frankfurt"],
    [{ id: "x" }, ""],
  ])("%j is labelled %j", (region, label) => {
    expect(asr.regionLabel(region)).toBe(label);
  });

  it.each([
    [10, 0.1],
    [33, 0.33],
    [25, 0.25],
    [5, 0.1],
    [80, 0.5],
  ])("slider %i sends the threshold %d", (value, threshold) => {
    expect(asr.thresholdFromSlider(value)).toBe(threshold);
  });
});

describe("translation defaults", () => {
  const empty = { "s-api-base-url": "", "s-api-model": "" };
  it.each([
    ["openai", empty, { "s-api-base-url": "https://api.openai.com/v1", "s-api-model": "gpt-4o-mini" }],
    ["deepseek", { "s-api-base-url": "https://api.openai.com/v1", "s-api-model": "" }, { "s-api-model": "deepseek-chat" }],
    ["openrouter", { "s-api-base-url": "x", "s-api-model": "y" }, {}],
    ["ollama", empty, { "s-api-base-url": "http://localhost:11434/v1", "s-api-model": "qwen2.5" }],
    ["lm_studio", { "s-api-base-url": " ", "s-api-model": "" }, { "s-api-model": "Qwen3-35B-A3B" }],
    ["gemini", { "s-gemini-model": "   " }, { "s-gemini-model": "gemini-2.0-flash" }],
    ["azure", { "s-azure-endpoint": "" }, { "s-azure-endpoint": "https://api.cognitive.microsofttranslator.com" }],
    ["xunfei", {}, {}],
    ["none", {}, {}],
    ["unknown", {}, {}],
  ])("%s fills %j with %j", (provider, current, filled) => {
    expect(translation.defaultsToFill(provider, current)).toEqual(filled);
  });
});

describe("quickSettingsPatch", () => {
  it.each([
    ["en", "none", "faster_whisper", { translation: { target_language: "en", provider: "none" }, asr: { provider: "faster_whisper" } }],
    ["ja", "", "", { translation: { target_language: "ja" } }],
    ["ko", "openai", "", { translation: { target_language: "ko", provider: "openai" } }],
  ])("%s / %j / %j", (target, provider, asrProvider, patch) => {
    expect(overview.quickSettingsPatch(target, provider, asrProvider)).toEqual(patch);
  });
});
