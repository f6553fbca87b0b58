import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { I18nTable } from "../../src/i18n/types";
import { $, Fail, freshModules, installPage, pageMarkup } from "./fixture";

type Modules = Awaited<ReturnType<typeof freshModules>>;
let m: Modules;

function flatten(table: I18nTable, prefix = ""): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(table)) {
    const path = prefix + key;
    if (typeof value === "string") out[path] = value;
    else Object.assign(out, flatten(value, path + "."));
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((x) => x[1]).sort();

beforeEach(async () => {
  installPage("overlay");
  m = await freshModules();
});

afterEach(() => vi.restoreAllMocks());

describe("language tables", () => {
  it("hold the same 311 keys with the same placeholders in all four languages", () => {
    const zh = flatten(m.i18n.UI_TABLES["zh-CN"]);
    expect(Object.keys(zh)).toHaveLength(311);
    expect(Object.keys(m.i18n.UI_TABLES)).toEqual(["zh-CN", "en", "ja", "ko"]);
    // A language's plural forms ("count_one") stand beside the key they are forms of.
    const pluralForm = /_(zero|one|two|few|many)$/;
    for (const code of ["en", "ja", "ko"]) {
      const all = flatten(m.i18n.UI_TABLES[code]);
      const other = Object.fromEntries(Object.entries(all).filter(([key]) => !pluralForm.test(key)));
      for (const [key, text] of Object.entries(all).filter(([k]) => pluralForm.test(k))) {
        const base = key.replace(pluralForm, "");
        expect(zh, `${code} ${key}`).toHaveProperty([base]);
        expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(zh[base]));
      }
      expect(Object.keys(other).sort(), code).toEqual(Object.keys(zh).sort());
      for (const key of Object.keys(zh)) {
        expect(placeholders(other[key]), `${code} ${key}`).toEqual(placeholders(zh[key]));
        expect(other[key].trim(), `${code} ${key}`).not.toBe("");
      }
    }
  });

  it("hold every key that index.html names", () => {
    const zh = flatten(m.i18n.UI_TABLES["zh-CN"]);
    const used = [...pageMarkup().matchAll(/data-i18n(?:-placeholder|-title|-aria-label)?="([^"]+)"/g)].map((x) => x[1]);
    expect(used.length).toBeGreaterThan(10);
    for (const key of used) expect(zh, key).toHaveProperty([key]);
  });

  it("keep two line breaks before the release notes", () => {
    for (const code of m.i18n.supportedUiLanguages()) {
      m.i18n.setUiLanguage(code);
      expect(m.i18n.translate("update.available", { version: "1.2.3", notes: "N" })).toMatch(/1\.2\.3.*\n\nN$/s);
      expect(m.i18n.translate("update.forceAvailable", { version: "1.2.3" })).toMatch(/\n\n$/);
    }
  });
});

describe("translate", () => {
  it.each([
    ["no.such.key", undefined, "no.such.key"],
    ["aiService.provider", undefined, "aiService.provider"],
    ["overlay.lock.deeper", undefined, "overlay.lock.deeper"],
    ["history.count", undefined, "{{count}} records"],
    ["history.count", {}, " records"],
    ["history.count", { count: null }, " records"],
    ["history.count", { count: 7 }, "7 records"],
    ["update.checkFailed", { error: "boom" }, "Tessivane could not check for updates.\n\nReason: boom"],
    ["aiService.provider.openai", undefined, "OpenAI"],
  ])("%s with %j gives %j", (key, params, expected) => {
    m.i18n.setUiLanguage("en");
    expect(m.i18n.translate(key, params as Record<string, unknown> | undefined)).toBe(expected);
  });

  it("falls back to zh-CN for a key missing from the current language", () => {
    m.i18n.setUiLanguage("ja");
    const overlay = m.i18n.UI_TABLES.ja.overlay as I18nTable;
    const saved = overlay.lock;
    delete overlay.lock;
    try {
      expect(m.i18n.translate("overlay.lock")).toBe("锁定");
    } finally {
      overlay.lock = saved;
    }
  });
});

describe("setUiLanguage and applyI18n", () => {
  it("refuses a code outside the table and changes nothing", () => {
    expect(m.i18n.setUiLanguage("fr")).toBe(false);
    expect(m.i18n.currentUiLanguage()).toBe("zh-CN");
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  it("switches the language, rewrites the marked texts and raises languagechanged", () => {
    const seen: unknown[] = [];
    window.addEventListener("languagechanged", (e) => seen.push((e as CustomEvent).detail));
    document.body.insertAdjacentHTML(
      "beforeend",
      `<input id="t-input" data-i18n-placeholder="history.search">
       <div id="t-div" data-i18n-placeholder="history.search" data-i18n-title="common.close" data-i18n-aria-label="common.copy"></div>
       <a id="t-attr" data-i18n="common.save" data-i18n-attr="title">kept</a>`,
    );
    expect(m.i18n.setUiLanguage("en")).toBe(true);
    expect(seen).toEqual(["en"]);
    expect(document.documentElement.lang).toBe("en");
    expect(document.title).toBe("Tessivane Subtitle Assistant");
    expect($("subtitle-source").textContent).toBe("Waiting for voice input...");
    expect(($("t-input") as HTMLInputElement).placeholder).toBe("Search subtitles...");
    expect($("t-div").hasAttribute("placeholder")).toBe(false);
    expect($("t-div").title).toBe("Close");
    expect($("t-div").getAttribute("aria-label")).toBe("Copy");
    expect($("t-attr").textContent).toBe("kept");
    expect($("t-attr").title).toBe("Save");
  });
});

describe("detectUiLanguage", () => {
  it.each([
    ["en-GB", "en"],
    ["zh-TW", "zh-CN"],
    ["zh-CN", "zh-CN"],
    ["pt-BR", "zh-CN"],
    ["ko-KR", "ko"],
    ["ja", "ja"],
    ["en", "en"],
    ["", "zh-CN"],
  ])("%j gives %s", (tag, expected) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
    expect(m.i18n.detectUiLanguage()).toBe(expected);
  });
});

describe("initUiLanguage", () => {
  it.each([
    ["a saved en is used without saving", { language: "en" }, "ko-KR", "en", []],
    ["a saved fr is replaced by the detected one, which is saved", { language: "fr" }, "ja-JP", "ja", ["ja"]],
    ["a missing language is detected and saved", {}, "en-US", "en", ["en"]],
    ["a failed read applies the detected one without saving", new Fail("locked"), "ko-KR", "ko", []],
  ])("%s", async (_name, settings, browser, applied, saved) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(browser);
    const fake = installPage("overlay", { get_settings: settings });
    await m.i18n.initUiLanguage();
    expect(m.i18n.currentUiLanguage()).toBe(applied);
    expect(fake.callsOf("save_settings")).toEqual(saved.map((language) => ({ settings: { language } })));
  });

  it("applies the detected language when saving it fails", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-AU");
    installPage("overlay", { get_settings: { language: "" }, save_settings: new Fail("disk full") });
    await m.i18n.initUiLanguage();
    expect(m.i18n.currentUiLanguage()).toBe("en");
  });
});
