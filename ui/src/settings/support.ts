// The support tab: diagnostic checks and their result rows, the report copied to the clipboard, the
// log folder, feedback with its category, the crash-report switch and the legal links.
import { callCommand } from "../frame/commands";
import { errorText, setButtonBusy, showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { writeClipboard } from "../frame/shell";
import { byId, el, icon, showError } from "./dom";

declare const __TESSIVANE_SERVICE_HOST__: string;

export interface CheckResult {
  name?: unknown;
  status?: unknown;
  duration_ms?: unknown;
  message?: unknown;
  code?: unknown;
}

export type DiagnosticKind = "ok" | "warn" | "skipped" | "fail";

const KIND_LOOK: Record<DiagnosticKind, { label: string; paths: string[] }> = {
  ok: { label: "diagnostics.statusOk", paths: ["M5 12.5l4.5 4.5L19 7.5"] },
  warn: { label: "diagnostics.statusWarn", paths: ["M12 4l9 16H3z", "M12 10v4.5", "M12 17.5h.01"] },
  skipped: { label: "diagnostics.statusSkipped", paths: ["M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17z", "M8 12h8"] },
  fail: { label: "diagnostics.statusFail", paths: ["M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17z", "M9 9l6 6M15 9l-6 6"] },
};

export function diagnosticKind(status: unknown): DiagnosticKind {
  if (status === "ok") return "ok";
  if (status === "warn") return "warn";
  if (status === "skipped") return "skipped";
  return "fail";
}

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

function resultRow(result: CheckResult): HTMLElement {
  const kind = diagnosticKind(result.status);
  const look = KIND_LOOK[kind];
  const info = el("div", { className: "diagnostics-info" }, el("div", { className: "diagnostics-name", text: text(result.name) }));
  const message = text(result.message);
  if (message) info.append(el("div", { className: "diagnostics-message", text: message }));
  const duration = typeof result.duration_ms === "number" ? result.duration_ms : 0;
  const meta = el(
    "div",
    { className: "diagnostics-meta" },
    el("span", { className: `diagnostics-status ${kind}`, text: translate(look.label) }),
    el("span", { className: "diagnostics-duration", text: `${duration}ms` }),
  );
  return el("div", { className: `diagnostics-item ${kind}` }, icon("diagnostics-icon", ...look.paths), info, meta);
}

async function runDiagnostics(list: HTMLElement, button: HTMLElement): Promise<void> {
  const msg = byId("support-diagnostics-msg");
  list.hidden = false;
  setButtonBusy(button, true);
  showFormMessage(msg, translate("common.loading"));
  list.replaceChildren(el("div", { className: "form-hint", text: translate("common.loading") }));
  try {
    const answer = await callCommand<unknown>("run_diagnostics");
    const results = (Array.isArray(answer) ? answer : []) as CheckResult[];
    const rows: HTMLElement[] = [];
    if (results.some((r) => r?.name === "audio" && r?.code === "no_audio_30s")) {
      rows.push(el("div", { className: "diagnostics-banner", text: translate("diagnostics.noAudioHint") }));
    }
    rows.push(...results.map((r) => resultRow(r ?? {})));
    list.replaceChildren(...rows);
    showFormMessage(msg, "");
  } catch (e) {
    showError(msg, e);
    list.replaceChildren(el("div", { className: "diagnostics-item fail", text: translate("common.error") }));
  } finally {
    setButtonBusy(button, false);
  }
}

async function copyReport(button: HTMLElement): Promise<void> {
  const msg = byId("support-diagnostics-msg");
  setButtonBusy(button, true);
  try {
    const report = await callCommand<unknown>("get_diagnostics_report", { upload: false });
    await writeClipboard(text(report));
    showFormMessage(msg, translate("diagnostics.reportCopied"), "success");
  } catch (e) {
    showError(msg, e);
  } finally {
    setButtonBusy(button, false);
  }
}

function initDiagnostics(): void {
  const list = byId("diagnostics-list");
  const run = byId("support-diagnostics-btn");
  if (list && run) run.addEventListener("click", () => void runDiagnostics(list, run));
  const copy = byId("support-copy-report-btn");
  copy?.addEventListener("click", () => void copyReport(copy));
}

function initFeedbackForm(): void {
  const msg = byId("feedback-msg");
  if (!msg) return;
  byId("feedback-submit-btn")?.addEventListener("click", async () => {
    const area = byId<HTMLTextAreaElement>("feedback-text");
    showFormMessage(msg, translate("common.loading"));
    try {
      await callCommand("submit_feedback", {
        comment: area?.value ?? "",
        category: byId<HTMLSelectElement>("feedback-category")?.value || null,
      });
      showFormMessage(msg, translate("common.success"), "success");
      if (area) area.value = "";
    } catch (e) {
      showError(msg, e);
    }
  });
}

async function initCrashReportToggle(): Promise<void> {
  const toggle = byId<HTMLInputElement>("support-crash-reports");
  if (!toggle) return;
  toggle.checked = true;
  toggle.addEventListener("change", async () => {
    try {
      await callCommand("save_settings", { settings: { crash_reports_enabled: toggle.checked } });
    } catch (e) {
      console.error("[support] failed to save crash reports setting", e);
      toggle.checked = !toggle.checked;
    }
  });
  try {
    const settings = await callCommand<{ crash_reports_enabled?: unknown } | null>("get_settings");
    toggle.checked = settings?.crash_reports_enabled !== false;
  } catch (e) {
    console.error("[support] failed to load crash reports setting", e);
  }
}

/** Points the legal links at the service host's pages. */
export function initLegalLinks(): void {
  for (const link of Array.from(document.querySelectorAll<HTMLAnchorElement>("a.legal-link[data-legal-path]"))) {
    link.href = __TESSIVANE_SERVICE_HOST__ + (link.dataset.legalPath ?? "");
  }
}

export function initSupportTab(): void {
  initFeedbackForm();
  initDiagnostics();
  void initCrashReportToggle();
  initLegalLinks();
  byId("support-open-log-btn")?.addEventListener("click", async () => {
    try {
      await callCommand("open_log_folder");
    } catch (e) {
      console.error("[support] open_log_folder failed", e);
      showFormMessage(byId("support-diagnostics-msg"), `${translate("support.openLogFolderFailed")}: ${errorText(e)}`, "error");
    }
  });
}
