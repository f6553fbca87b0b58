// The General tab's update button and the hint that names a newer version found by a check.
import { translate } from "../frame/i18n";
import { checkForUpdates, pendingUpdate } from "../updater/flow";
import { byId } from "./dom";

function showUpdateHint(version?: unknown): void {
  const hint = byId("update-available-hint");
  const v = version ?? pendingUpdate()?.version;
  if (!hint || v === undefined || v === null || v === "") return;
  hint.textContent = translate("update.hint", { version: v });
  hint.hidden = false;
}

export function initUpdateCheck(): void {
  byId("general-check-update-btn")?.addEventListener("click", () => void checkForUpdates({ manual: true }));
  if (!byId("update-available-hint")) return;
  showUpdateHint();
  window.addEventListener("tessivane:update-available", (e) => showUpdateHint((e as CustomEvent<{ version?: unknown }>).detail?.version));
}
