// The local speech models list of the recognition tab: rows by install and download state,
// download progress from the native events, and the two-click delete.
import { callCommand, listenEvent } from "../frame/commands";
import { errorText, showFormMessage } from "../frame/helpers";
import { currentUiLanguage, translate } from "../frame/i18n";
import { byId, el, showError } from "./dom";

export interface ModelRecord {
  id?: unknown;
  installed?: unknown;
  size_bytes?: unknown;
  description_zh?: unknown;
  description_en?: unknown;
}

export interface DownloadState {
  status: string;
  percent: number | null;
  error: string | null;
}

interface Progress {
  id?: unknown;
  status?: unknown;
  downloaded_bytes?: unknown;
  total_bytes?: unknown;
  error?: unknown;
}

const DELETE_ARM_MS = 3000;
const MODEL_NAME_KEYS: Record<string, string> = {
  "faster-whisper-tiny": "aiService.modelNameFasterWhisperTiny",
  "faster-whisper-base": "aiService.modelNameFasterWhisperBase",
  "silero-vad": "aiService.modelNameSileroVad",
};

let models: ModelRecord[] = [];
const downloads = new Map<string, DownloadState>();
let armedId: string | null = null;
let armTimer: ReturnType<typeof setTimeout> | null = null;

const idOf = (m: ModelRecord) => (typeof m.id === "string" ? m.id : String(m.id ?? ""));
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Whole percent of a download, capped at 100; null when the total is unknown or 0. */
export function downloadPercent(downloaded: unknown, total: unknown): number | null {
  if (typeof total !== "number" || total === 0) return null;
  const done = typeof downloaded === "number" ? downloaded : 0;
  return Math.min(100, Math.round((done / total) * 100));
}

/** Megabytes with one decimal, as in "74.0 MB"; empty when the size is not known. */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "";
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function modelDisplayName(model: ModelRecord): string {
  const id = idOf(model);
  const key = MODEL_NAME_KEYS[id];
  if (key) {
    const name = translate(key);
    if (name !== key) return name;
  }
  const description = text(currentUiLanguage() === "zh-CN" ? model.description_zh : model.description_en);
  return description || id;
}

function statusText(model: ModelRecord, state: DownloadState | undefined): string {
  if (state) {
    if (state.status === "error") return translate("aiService.modelStatusNotDownloaded");
    if (state.status === "verifying") return translate("aiService.modelStatusVerifying");
    if (state.status === "extracting") return translate("aiService.modelStatusExtracting");
    if (state.percent !== null) return translate("aiService.modelStatusDownloading", { percent: state.percent });
    return translate("aiService.modelStatusDownloadingUnknown");
  }
  return translate(model.installed === true ? "aiService.modelStatusDownloaded" : "aiService.modelStatusNotDownloaded");
}

function actionButton(action: "download" | "delete", id: string): HTMLButtonElement {
  const key = action === "download" ? "aiService.modelDownload" : armedId === id ? "aiService.modelDeleteConfirm" : "aiService.modelDelete";
  const button = el("button", { className: `text-btn model-${action}-btn`, i18n: key, attrs: { type: "button" } });
  button.dataset.action = action;
  button.dataset.id = id;
  return button;
}

function modelRow(model: ModelRecord): HTMLElement {
  const id = idOf(model);
  const state = downloads.get(id);
  const size = sizeText(model.size_bytes);
  const meta = statusText(model, state) + (size ? ` · ${size}` : "");
  const info = el(
    "div",
    { className: "local-model-info" },
    el("div", { className: "local-model-name", text: modelDisplayName(model) }),
    el("div", { className: "local-model-meta", text: meta }),
  );
  let button: HTMLButtonElement | null = null;
  if (state?.status === "error") {
    info.append(
      el("div", { className: "local-model-error", text: `${translate("aiService.modelDownloadFailed")}: ${state.error ?? ""}` }),
    );
    button = actionButton("download", id);
  } else if (state) {
    const fill = el("div", { className: "usage-fill" });
    fill.style.width = `${state.percent ?? 0}%`;
    info.append(el("div", { className: "usage-bar local-model-progress" }, fill));
  } else {
    button = actionButton(model.installed === true ? "delete" : "download", id);
  }
  const row = el("div", { className: "local-model-item" }, info);
  row.dataset.id = id;
  if (button) row.append(button);
  return row;
}

export function renderLocalModels(): void {
  byId("s-asr-local-models-list")?.replaceChildren(...models.map(modelRow));
}

/** Shows the download hint when Local Whisper needs a tiny or base model that is not there. */
export function updateModelRequiredHint(focus: boolean): void {
  const card = byId("s-asr-local-models-card");
  const hint = byId("s-asr-model-required-hint");
  if (!card || !hint) return;
  const provider = byId<HTMLSelectElement>("s-asr-provider")?.value;
  const model = byId<HTMLSelectElement>("s-asr-model")?.value;
  const required = provider === "faster_whisper" && (model === "tiny" || model === "base") ? `faster-whisper-${model}` : null;
  const record = required ? models.find((m) => idOf(m) === required) : undefined;
  const needed = required !== null && record?.installed !== true && !downloads.has(required);
  hint.hidden = !needed;
  card.classList.toggle("highlight", needed);
  if (needed && focus) {
    card.querySelector<HTMLElement>(`button[data-action="download"][data-id="${CSS.escape(required)}"]`)?.focus();
  }
}

export async function loadLocalModels(): Promise<void> {
  try {
    const state = await callCommand<{ models?: unknown } | null>("get_local_models_state");
    models = Array.isArray(state?.models) ? (state.models as ModelRecord[]) : [];
  } catch (e) {
    console.error("[asr] failed to load local models state", errorText(e));
  }
  renderLocalModels();
  updateModelRequiredHint(false);
}

function disarm(): void {
  armedId = null;
  if (armTimer !== null) clearTimeout(armTimer);
  armTimer = null;
}

async function onListClick(e: Event): Promise<void> {
  const button = e.target instanceof Element ? e.target.closest<HTMLButtonElement>("button[data-action]") : null;
  if (!button || button.disabled) return;
  const id = button.dataset.id ?? "";
  if (button.dataset.action === "download") {
    button.disabled = true;
    try {
      await callCommand("download_model", { id });
      if (!downloads.has(id)) downloads.set(id, { status: "downloading", percent: null, error: null });
    } catch (err) {
      downloads.set(id, { status: "error", percent: null, error: errorText(err) });
    }
    renderLocalModels();
    updateModelRequiredHint(false);
    return;
  }
  if (button.dataset.action !== "delete") return;
  if (armedId !== id) {
    disarm();
    armedId = id;
    armTimer = setTimeout(() => {
      disarm();
      renderLocalModels();
    }, DELETE_ARM_MS);
    renderLocalModels();
    return;
  }
  disarm();
  button.disabled = true;
  const msg = byId("s-asr-msg");
  try {
    await callCommand("delete_model", { id });
    showFormMessage(msg, "");
  } catch (err) {
    showError(msg, err);
  }
  await loadLocalModels();
}

function onProgress(payload: Progress | null): void {
  if (!payload || payload.id === undefined || payload.id === null) return;
  const id = String(payload.id);
  if (payload.status === "done") {
    downloads.delete(id);
    void loadLocalModels();
    return;
  }
  downloads.set(id, {
    status: payload.status === undefined || payload.status === null ? "downloading" : String(payload.status),
    percent: downloadPercent(payload.downloaded_bytes, payload.total_bytes),
    error: payload.error === undefined || payload.error === null ? null : String(payload.error),
  });
  renderLocalModels();
  updateModelRequiredHint(false);
}

export function initLocalModels(): void {
  byId("s-asr-local-models-list")?.addEventListener("click", (e) => void onListClick(e));
  listenEvent<Progress | null>("model-download-progress", (e) => onProgress(e.payload)).catch((err) =>
    console.error("[asr] listen model-download-progress failed", err),
  );
  window.addEventListener("languagechanged", renderLocalModels);
}
