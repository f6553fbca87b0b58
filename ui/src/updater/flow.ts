// The page's update flow over the shell's updater: the check, the forced and the regular flow,
// the install with its usage flush, and the quit for a refused forced update. A failure is told
// by what failed (the check or the install) in the page's language, the updater's reason after.
import { callCommand, listenEvent } from "../frame/commands";
import { errorText } from "../frame/helpers";
import { translate } from "../frame/i18n";

/** The shell updater's record of a newer release. */
export interface UpdateRecord {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export interface CheckOptions {
  manual?: boolean;
  suppressRegular?: boolean;
}

let pending: UpdateRecord | null = null;
let channelCount = 0;

/** The update kept by this page's last check that found one not ignored. */
export function pendingUpdate(): UpdateRecord | null {
  return pending;
}

function isForced(update: UpdateRecord): boolean {
  const raw = update.rawJson as { force?: unknown } | null | undefined;
  return raw?.force === true;
}

function notes(update: UpdateRecord): string {
  return typeof update.body === "string" ? update.body : "";
}

/** A shell message dialog; true only when its OK button was pressed. */
async function dialog(
  title: string,
  message: string,
  kind: "info" | "warning" | "error",
  labels?: { ok: string; cancel: string },
): Promise<boolean> {
  const args: Record<string, unknown> = { title, message, kind, buttons: labels ? "OkCancel" : "Ok" };
  if (labels) {
    args.okLabel = labels.ok;
    args.cancelLabel = labels.cancel;
  }
  return (await callCommand<unknown>("plugin:dialog|message", args)) === true;
}

/** The text of a failed install: which version, and why. */
function installFailedText(update: UpdateRecord, e: unknown): string {
  return translate("update.installFailed", { version: update.version, error: errorText(e) });
}

/** Logs the install, flushes usage, then downloads and installs with progress to the console. */
export async function installUpdate(update: UpdateRecord, forced: boolean): Promise<void> {
  try {
    await callCommand("frontend_log", {
      message: `[updater] update install started (v${update.version}, forced=${forced}), app will exit for update package`,
    });
  } catch {
    // The log line is best effort.
  }
  try {
    await callCommand("flush_usage");
  } catch (e) {
    console.warn("[updater] pre-install usage flush failed", e);
  }
  const channel = `updater-progress-${++channelCount}`;
  const unlisten = await listenEvent<{ event?: string; data?: { contentLength?: unknown; chunkLength?: unknown } }>(
    channel,
    (e) => {
      const p = e.payload ?? {};
      if (p.event === "Started") console.log("[updater] download started", p.data?.contentLength);
      else if (p.event === "Progress") console.log("[updater] download progress", p.data?.chunkLength);
      else if (p.event === "Finished") console.log("[updater] download finished");
    },
  );
  try {
    // The shell installs the record of the version this page showed, whatever other checks found since.
    await callCommand("plugin:updater|download_and_install", { channel, version: update.version });
  } finally {
    unlisten();
  }
}

/** Ends the program for a refused forced update. */
export async function exitForUpdate(): Promise<void> {
  try {
    await callCommand("exit_app");
  } catch (e) {
    console.error("[updater] exit_app invoke failed, hard exit", e);
    await callCommand("plugin:process|exit", { code: 0 });
  }
}

export async function runForcedUpdate(update: UpdateRecord): Promise<void> {
  const confirmed = await dialog(
    translate("update.forceTitle"),
    translate("update.forceAvailable", { version: update.version, notes: notes(update) }),
    "warning",
    { ok: translate("update.install"), cancel: translate("update.quit") },
  );
  if (!confirmed) {
    await exitForUpdate();
    return;
  }
  // A failed install is shown with its reason; OK tries again, cancel keeps the running version.
  for (;;) {
    try {
      await installUpdate(update, true);
      break;
    } catch (e) {
      console.error("[updater] forced update install failed", e);
      const retry = await dialog(
        translate("update.installFailedTitle"),
        installFailedText(update, e),
        "error",
        { ok: translate("update.install"), cancel: translate("update.later") },
      );
      if (!retry) return;
    }
  }
  await dialog(translate("update.forceTitle"), translate("update.forceRestartRequired"), "info");
  try {
    await callCommand("flush_usage");
  } catch (e) {
    console.warn("[updater] pre-relaunch usage flush failed", e);
  }
  await callCommand("plugin:process|restart");
}

export async function promptRegularUpdate(update: UpdateRecord): Promise<void> {
  const confirmed = await dialog(
    translate("update.title"),
    translate("update.available", { version: update.version, notes: notes(update) }),
    "info",
    { ok: translate("update.install"), cancel: translate("update.later") },
  );
  if (!confirmed) return;
  try {
    await installUpdate(update, false);
  } catch (e) {
    console.error("[updater] update install failed", e);
    await dialog(translate("update.installFailedTitle"), installFailedText(update, e), "error");
    return;
  }
  await dialog(translate("update.title"), translate("update.restartRequired"), "info");
}

/** One check with its dialogs and install. */
export async function checkForUpdates(options: CheckOptions = {}): Promise<void> {
  const manual = options.manual === true;
  const ignoreRegular = options.suppressRegular === true && !manual;
  try {
    const update = await callCommand<UpdateRecord | null>("plugin:updater|check");
    if (!update) {
      if (manual) await dialog(translate("update.title"), translate("update.upToDate"), "info");
      return;
    }
    if (isForced(update)) {
      pending = update;
      await runForcedUpdate(update);
      return;
    }
    if (ignoreRegular) return;
    pending = update;
    window.dispatchEvent(new CustomEvent("tessivane:update-available", { detail: { version: update.version } }));
    if (!manual) return;
    await promptRegularUpdate(update);
  } catch (e) {
    console.error("[updater] check failed", e);
    if (manual) {
      await dialog(translate("update.checkFailedTitle"), translate("update.checkFailed", { error: errorText(e) }), "error").catch(
        () => {},
      );
    }
  }
}

/** The overlay page's check at start: regular updates are ignored when automatic updates are off. */
export async function startupUpdateCheck(): Promise<void> {
  let ignoreRegular = false;
  try {
    const settings = await callCommand<{ auto_update?: unknown }>("get_settings");
    ignoreRegular = settings?.auto_update === false;
  } catch {
    ignoreRegular = false;
  }
  await checkForUpdates({ suppressRegular: ignoreRegular });
}
