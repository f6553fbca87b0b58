// The update check as the General tab starts it: ask the shell's updater, keep what it found and
// announce it to the page; a manual check says when there is nothing newer or the check failed.
import { callCommand } from "../frame/commands";
import { errorText } from "../frame/helpers";
import { translate } from "../frame/i18n";

export interface UpdateRecord {
  version?: unknown;
  body?: unknown;
  rawJson?: unknown;
}

let pending: UpdateRecord | null = null;

export function pendingUpdate(): UpdateRecord | null {
  return pending;
}

function messageDialog(message: string, kind: "info" | "error"): Promise<unknown> {
  return callCommand("plugin:dialog|message", { message, title: translate("update.title"), kind, buttons: "Ok" });
}

export async function checkForUpdates(options: { manual?: boolean } = {}): Promise<void> {
  const manual = options.manual === true;
  try {
    const update = await callCommand<UpdateRecord | null>("plugin:updater|check");
    if (!update) {
      if (manual) await messageDialog(translate("update.upToDate"), "info");
      return;
    }
    pending = update;
    window.dispatchEvent(new CustomEvent("tessivane:update-available", { detail: { version: update.version } }));
  } catch (e) {
    console.error("[updater] check failed", e);
    if (manual) await messageDialog(translate("update.checkFailed", { error: errorText(e) }), "error").catch(() => {});
  }
}
