// Interface languages: lookup with fallback, switching, and applying texts to the markup.
import type { I18nTable } from "../i18n/types";
import zhCN from "../i18n/zh-CN";
import en from "../i18n/en";
import ja from "../i18n/ja";
import ko from "../i18n/ko";
import { callCommand } from "./commands";

export const UI_TABLES: Readonly<Record<string, I18nTable>> = { "zh-CN": zhCN, en, ja, ko };
const LANGUAGES = ["zh-CN", "en", "ja", "ko"] as const;
const FALLBACK = "zh-CN";

let current: string = FALLBACK;

export function supportedUiLanguages(): string[] {
  return [...LANGUAGES];
}

export function currentUiLanguage(): string {
  return current;
}

function isUiLanguage(code: unknown): boolean {
  return typeof code === "string" && (LANGUAGES as readonly string[]).includes(code);
}

function lookup(table: I18nTable, key: string): string | undefined {
  let node: string | I18nTable | undefined = table;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node !== "object") return undefined;
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
  }
  return typeof node === "string" ? node : undefined;
}

/** Text of a dotted key in the current language, then zh-CN, then the key itself; fills {{name}}. */
export function translate(key: string, params?: Record<string, unknown>): string {
  const text = lookup(UI_TABLES[current], key) ?? lookup(UI_TABLES[FALLBACK], key) ?? key;
  if (!params) return text;
  return text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? "" : String(value);
  });
}

/**
 * A text that counts something, in the plural form the current language gives the number:
 * `key_one`, `key_few`... when the table has that form (English "1 record"), else `key`.
 */
export function translateCount(key: string, count: number, params: Record<string, unknown> = {}): string {
  const form = new Intl.PluralRules(current).select(count);
  const table = lookup(UI_TABLES[current], `${key}_${form}`) !== undefined ? `${key}_${form}` : key;
  return translate(table, { ...params, count });
}

/** Writes the texts named by the data-i18n attributes of every element below root. */
export function applyI18n(root: ParentNode = document): void {
  const selector = "[data-i18n],[data-i18n-placeholder],[data-i18n-title],[data-i18n-aria-label]";
  for (const el of Array.from(root.querySelectorAll<HTMLElement>(selector))) {
    const key = el.getAttribute("data-i18n");
    if (key) {
      const attr = el.getAttribute("data-i18n-attr");
      if (attr) el.setAttribute(attr, translate(key));
      else el.textContent = translate(key);
    }
    const placeholder = el.getAttribute("data-i18n-placeholder");
    if (placeholder && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) {
      el.placeholder = translate(placeholder);
    }
    const title = el.getAttribute("data-i18n-title");
    if (title) el.setAttribute("title", translate(title));
    const aria = el.getAttribute("data-i18n-aria-label");
    if (aria) el.setAttribute("aria-label", translate(aria));
  }
}

/** Switches the page's language; false (and no change) for a code outside the table. */
export function setUiLanguage(code: string): boolean {
  if (!isUiLanguage(code)) return false;
  current = code;
  document.documentElement.lang = code;
  applyI18n(document);
  window.dispatchEvent(new CustomEvent("languagechanged", { detail: code }));
  return true;
}

/** The table language closest to the browser's language tag. */
export function detectUiLanguage(): string {
  const tag = (typeof navigator !== "undefined" && navigator.language) || FALLBACK;
  if (isUiLanguage(tag)) return tag;
  const base = tag.split("-")[0];
  if (base === "zh") return FALLBACK;
  return isUiLanguage(base) ? base : FALLBACK;
}

/** Chooses the language at start: the saved one, else the detected one (which is then saved). */
export async function initUiLanguage(): Promise<void> {
  let settings: { language?: unknown } | null;
  try {
    settings = await callCommand<{ language?: unknown } | null>("get_settings");
  } catch {
    setUiLanguage(detectUiLanguage());
    return;
  }
  let code: string = typeof settings?.language === "string" ? settings.language : "";
  if (!isUiLanguage(code)) {
    code = detectUiLanguage();
    try {
      await callCommand("save_settings", { settings: { language: code } });
    } catch {
      // the detected language is applied all the same
    }
  }
  setUiLanguage(code);
}
