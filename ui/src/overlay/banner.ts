// The status banner: sign-in expired, backend failed, reconnecting; one element, one kind at a time.
import { callCommand, frontendLog } from "../frame/commands";
import { translate } from "../frame/i18n";
import { state, type BannerKind } from "./state";

interface BannerRow {
  textKey: string;
  action?: { key: string; command: string };
  look: "is-error" | "is-warning";
}

const BANNERS: Record<BannerKind, BannerRow> = {
  auth_expired: {
    textKey: "usage.authExpiredShort",
    action: { key: "usage.relogin", command: "open_settings_panel" },
    look: "is-error",
  },
  backend_failed: {
    textKey: "usage.backendFailedShort",
    action: { key: "usage.restartApp", command: "plugin:process|restart" },
    look: "is-error",
  },
  reconnecting: { textKey: "usage.reconnectingShort", look: "is-warning" },
};

const HIDE_AFTER_MS = 250;

export function showStatusBanner(kind: BannerKind): void {
  const banner = document.getElementById("usage-blocked");
  const text = document.getElementById("usage-blocked-text");
  const button = document.getElementById("usage-blocked-action");
  if (!banner || !text || !button) return;
  const row = BANNERS[kind];
  state.currentBanner = { kind };
  text.textContent = translate(row.textKey);
  if (row.action) {
    const { key, command } = row.action;
    button.style.display = "";
    button.textContent = translate(key);
    button.onclick = () => {
      callCommand(command).catch((e) => console.error(`[overlay] ${command} failed:`, e));
    };
  } else {
    button.style.display = "none";
    button.onclick = null;
  }
  banner.classList.remove("is-error", "is-warning");
  banner.classList.add(row.look);
  banner.style.display = "flex";
  void banner.offsetWidth;
  banner.classList.add("is-visible");
  frontendLog(`[usage-capsule] blocked show kind=${kind}`);
}

export function hideStatusBanner(): void {
  const banner = document.getElementById("usage-blocked");
  if (!banner) return;
  const wasVisible = banner.classList.contains("is-visible");
  banner.classList.remove("is-visible");
  if (wasVisible) frontendLog("[usage-capsule] blocked hide");
  setTimeout(() => {
    if (!banner.classList.contains("is-visible")) banner.style.display = "none";
  }, HIDE_AFTER_MS);
}
