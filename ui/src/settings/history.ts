// The subtitle history: the History tab's list with search, copy, delete, export and clear, the
// retention setting, and the Overview's five latest records. Long lists are drawn virtually.
import { callCommand } from "../frame/commands";
import { errorText, mapApiError, showFormMessage } from "../frame/helpers";
import { currentUiLanguage, translate, translateCount } from "../frame/i18n";
import { saveDialog, writeClipboard, writeTextFile } from "../frame/shell";
import { byId, el, icon, showError } from "./dom";

export interface HistoryRecord {
  id?: unknown;
  source_text?: unknown;
  translated_text?: unknown;
  source_language?: unknown;
  target_language?: unknown;
  created_at?: unknown;
}

const ROW_HEIGHT = 80;
const VIEWPORT_HEIGHT = 420;
const VIRTUAL_ABOVE = 30;
const OVERSCAN = 2;
const COPIED_MS = 1500;
const TRASH = ["M4 7h16", "M9 7V4.5h6V7", "M6.5 7l1 12.5h9l1-12.5"];
const COPY = ["M9 9h10v11H9z", "M15 9V5.5a1 1 0 0 0-1-1H6a1 1 0 0 0-1 1V15a1 1 0 0 0 1 1h3"];

let historyRecords: HistoryRecord[] = [];
let historySearchText = "";

const text = (v: unknown) => (typeof v === "string" ? v : "");

function utf8ToBase64(value: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(value)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** The copy text stored on a copy button, or "" when it is missing or does not decode. */
export function decodeCopyText(button: Element): string {
  const b64 = button.getAttribute("data-copy-b64");
  if (!b64) return "";
  try {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return "";
  }
}

function timeText(createdAt: unknown): string {
  if (typeof createdAt !== "string" || !createdAt) return "";
  const date = new Date(createdAt);
  return Number.isNaN(date.getTime()) ? createdAt : date.toLocaleString(currentUiLanguage());
}

export function renderHistoryRow(record: HistoryRecord, withDelete: boolean): HTMLElement {
  const row = el("div", { className: "history-item" });
  row.setAttribute("data-history-id", String(record.id ?? ""));
  if (withDelete) {
    const del = el("button", { className: "history-delete-btn", attrs: { type: "button", "data-i18n-title": "common.delete", title: translate("common.delete") } }, icon("row-icon", ...TRASH));
    row.append(del);
  }
  const source = text(record.source_text);
  const translated = text(record.translated_text);
  const copyText = translated || source;
  if (copyText) {
    const copy = el("button", { className: "history-copy-btn", attrs: { type: "button", "data-i18n-title": "history.copy", title: translate("history.copy") } }, icon("row-icon", ...COPY));
    copy.setAttribute("data-copy-b64", utf8ToBase64(copyText));
    row.append(copy);
  }
  row.append(el("div", { className: "history-source", text: source }));
  if (translated) row.append(el("div", { className: "history-translated", text: translated }));
  const meta = `${text(record.source_language) || "auto"} → ${text(record.target_language) || "zh-CN"} · ${timeText(record.created_at)}`;
  row.append(el("div", { className: "history-meta", text: meta }));
  return row;
}

export function bindHistoryCopyButtons(root: ParentNode = document): void {
  for (const button of Array.from(root.querySelectorAll<HTMLElement>(".history-copy-btn"))) {
    button.addEventListener("click", async () => {
      const value = decodeCopyText(button);
      if (!value) return;
      try {
        await writeClipboard(value);
        button.classList.add("copied");
        setTimeout(() => button.classList.remove("copied"), COPIED_MS);
      } catch (e) {
        console.error("[history] copy failed", e);
        showError(byId("s-history-msg"), e);
      }
    });
  }
}

export function bindHistoryDeleteButtons(root: ParentNode = document): void {
  for (const button of Array.from(root.querySelectorAll<HTMLButtonElement>(".history-delete-btn"))) {
    button.addEventListener("click", async () => {
      const raw = button.closest(".history-item")?.getAttribute("data-history-id") ?? "";
      const id = /^\d+$/.test(raw) ? Number.parseInt(raw, 10) : Number.NaN;
      if (Number.isNaN(id)) return;
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
      try {
        await callCommand("delete_subtitle_history", { id });
        historyRecords = historyRecords.filter((r) => r.id !== id);
        refreshHistoryView();
      } catch (e) {
        console.error("[history] failed to delete item", e);
        showFormMessage(byId("s-history-msg"), mapApiError(e), "error");
      } finally {
        button.disabled = false;
        button.removeAttribute("aria-busy");
      }
    });
  }
}

function emptyLine(key: string): HTMLElement {
  return el("div", { className: "history-empty", i18n: key });
}

/** Rows first..last drawn for a viewport scrolled to top and h high. */
export function visibleRange(top: number, height: number, count: number): [number, number] {
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count - 1, Math.ceil((top + height) / ROW_HEIGHT) + OVERSCAN);
  return [first, last];
}

export function renderVirtualHistory(list: HTMLElement, records: HistoryRecord[], withDelete: boolean): void {
  list.replaceChildren();
  list.classList.add("history-list-virtual");
  const viewport = el("div", { className: "history-viewport" });
  viewport.style.height = `${VIEWPORT_HEIGHT}px`;
  const spacer = el("div", { className: "history-spacer" });
  spacer.style.height = `${records.length * ROW_HEIGHT}px`;
  const visible = el("div", { className: "history-visible" });
  viewport.append(spacer, visible);
  list.append(viewport);
  const draw = () => {
    const [first, last] = visibleRange(viewport.scrollTop, viewport.clientHeight || VIEWPORT_HEIGHT, records.length);
    visible.style.transform = `translateY(${first * ROW_HEIGHT}px)`;
    visible.replaceChildren(...records.slice(first, last + 1).map((r) => renderHistoryRow(r, withDelete)));
    if (withDelete) bindHistoryDeleteButtons(visible);
    bindHistoryCopyButtons(visible);
  };
  viewport.addEventListener("scroll", draw, { passive: true });
  draw();
}

export function renderHistoryList(list: HTMLElement, records: HistoryRecord[], withDelete: boolean): void {
  if (records.length === 0) {
    list.classList.remove("history-list-virtual");
    list.replaceChildren(emptyLine("history.empty"));
    return;
  }
  if (records.length > VIRTUAL_ABOVE) {
    renderVirtualHistory(list, records, withDelete);
    return;
  }
  list.classList.remove("history-list-virtual");
  list.replaceChildren(...records.map((r) => renderHistoryRow(r, withDelete)));
  if (withDelete) bindHistoryDeleteButtons(list);
  bindHistoryCopyButtons(list);
}

export function filterHistory(): HistoryRecord[] {
  const needle = historySearchText.trim().toLowerCase();
  if (!needle) return historyRecords;
  return historyRecords.filter(
    (r) => text(r.source_text).toLowerCase().includes(needle) || text(r.translated_text).toLowerCase().includes(needle),
  );
}

export function refreshHistoryView(): void {
  const records = filterHistory();
  const count = byId("s-history-count");
  if (count) count.textContent = translateCount("history.count", records.length);
  const list = byId("s-history-list");
  if (list) renderHistoryList(list, records, true);
}

export async function loadHistory(forHistoryTab = false, forOverview = false): Promise<void> {
  const prefix = forOverview ? "o-" : forHistoryTab ? "s-" : "";
  const list = byId(prefix + "history-list");
  try {
    const page = await callCommand<{ items?: unknown } | null>("get_subtitle_history", { limit: forOverview ? 5 : 100 });
    const records = (Array.isArray(page?.items) ? page.items : []) as HistoryRecord[];
    if (forHistoryTab && !forOverview) {
      historyRecords = records;
      refreshHistoryView();
      return;
    }
    const count = byId(prefix + "history-count");
    if (count) count.textContent = translateCount("history.count", records.length);
    if (!list) return;
    if (records.length === 0) list.replaceChildren(emptyLine("history.empty"));
    else renderHistoryList(list, records, false);
  } catch (e) {
    console.error("[history] failed to load history", e);
    list?.replaceChildren(emptyLine("common.error"));
  }
}

export async function reloadHistoryLists(): Promise<void> {
  await loadHistory(true, false);
  await loadHistory(false, true);
}

/** "tessivane_history_" + the UTC date + "." + format. */
export function exportFileName(format: string, now: Date): string {
  return `tessivane_history_${now.toISOString().slice(0, 10)}.${format}`;
}

/** Why a direct save failed: the write scope's refusal in the user's words, else the shell's own text. */
export function exportFailureReason(error: unknown): string {
  const text = errorText(error);
  return text.startsWith("forbidden path: ") ? translate("history.exportOutsideFolders") : text;
}

async function exportHistory(): Promise<void> {
  const msg = byId("s-history-msg");
  showFormMessage(msg, "");
  const format = byId<HTMLSelectElement>("s-export-format")?.value || "txt";
  let content: string;
  try {
    const result = await callCommand<{ content?: unknown } | null>("export_subtitle_history", { format });
    content = text(result?.content);
  } catch (e) {
    showError(msg, e);
    return;
  }
  if (!content) {
    showFormMessage(msg, translate("history.empty"), "warning");
    return;
  }
  try {
    const path = await saveDialog(exportFileName(format, new Date()), [{ name: format.toUpperCase(), extensions: [format] }]);
    if (!path) return;
    await writeTextFile(path, content);
    showFormMessage(msg, translate("history.exportDownloaded"), "success");
  } catch (e) {
    console.error("[history] save dialog / file write failed", errorText(e));
    try {
      await writeClipboard(content);
      showFormMessage(msg, `${translate("history.exportCopied")}: ${exportFailureReason(e)}`, "warning");
    } catch {
      showError(msg, e);
    }
  }
}

async function clearHistory(): Promise<void> {
  const msg = byId("s-history-msg");
  showFormMessage(msg, "");
  try {
    await callCommand("clear_subtitle_history");
    showFormMessage(msg, translate("common.success"), "success");
    await loadHistory(true, false);
    await loadHistory(false, true);
  } catch (e) {
    showError(msg, e);
  }
}

async function saveRetention(field: HTMLInputElement): Promise<void> {
  const msg = byId("s-history-retention-msg");
  showFormMessage(msg, "");
  const days = Number(field.value);
  if (!Number.isInteger(days) || days < 1 || days > 365) {
    showFormMessage(msg, translate("history.retentionRange"), "error");
    return;
  }
  try {
    await callCommand("save_settings", { settings: { history_retention_days: days } });
    showFormMessage(msg, translate("common.saved"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

export function initHistoryTab(): void {
  const retention = byId<HTMLInputElement>("s-history-retention");
  callCommand<{ history_retention_days?: unknown } | null>("get_settings")
    .then((settings) => {
      const days = settings?.history_retention_days;
      if (retention) retention.value = String(typeof days === "number" ? days : 30);
    })
    .catch((e) => console.error("[history] failed to load retention", e));
  retention?.addEventListener("change", () => void saveRetention(retention));
  const search = byId<HTMLInputElement>("s-history-search");
  search?.addEventListener("input", () => {
    historySearchText = search.value;
    refreshHistoryView();
  });
  byId("s-refresh-history-btn")?.addEventListener("click", () => void loadHistory(true, false));
  byId("s-clear-history-btn")?.addEventListener("click", () => void clearHistory());
  byId("s-export-history-btn")?.addEventListener("click", () => void exportHistory());
}
