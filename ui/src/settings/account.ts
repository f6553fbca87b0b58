// The account tab: browser sign-in or a pasted token, the account's devices with remote sign-out,
// and the invite code. The token is a password field until shown and is only ever logged by length.
// While a browser sign-in waits, the tab says what for, with its address to copy and a cancel.
import { callCommand, listenEvent } from "../frame/commands";
import { mapApiError, setButtonBusy, showFormMessage, errorText } from "../frame/helpers";
import { translate, translateCount } from "../frame/i18n";
import { writeClipboard } from "../frame/shell";
import { byId, el, showError } from "./dom";
import { setSecretShown } from "./secrets";

interface Device {
  id?: unknown;
  name?: unknown;
  current?: unknown;
  last_active_at?: unknown;
}

interface Invite {
  code?: unknown;
  invited_count?: unknown;
  reward_amount?: unknown;
}

let signedIn = false;
let tokenShown = false;

/** The three-part shape of a JSON Web Token beginning with "eyJ"; nothing else is checked. */
export function isPlausibleToken(token: unknown): boolean {
  return typeof token === "string" && token.startsWith("eyJ") && token.split(".").length === 3;
}

const asText = (v: unknown) => (v === undefined || v === null ? "" : String(v));

async function storedToken(): Promise<string> {
  return asText(await callCommand<string>("get_auth_token"));
}

export function refreshAccountStatus(): void {
  const line = byId("account-status-text");
  if (line) {
    const key = signedIn ? "account.loggedIn" : "account.notLoggedIn";
    line.setAttribute("data-i18n", key);
    line.textContent = translate(key);
    line.className = signedIn ? "status-value connected" : "status-value warning";
  }
  const field = byId<HTMLInputElement>("account-token");
  const toggle = byId("account-token-toggle");
  if (field && toggle) {
    setSecretShown(field, toggle, tokenShown);
    toggle.setAttribute("title", toggle.textContent ?? "");
  }
}

function setSignedIn(): void {
  signedIn = true;
  const details = byId("account-details");
  if (details) details.hidden = false;
  refreshAccountStatus();
}

/** The stored token when it looks valid, else the pasted one when it does, else nothing. */
export async function resolveAccountToken(): Promise<string | undefined> {
  let stored = "";
  try {
    stored = (await storedToken()).trim();
  } catch (e) {
    console.error("[account] failed to read stored token:", errorText(e));
  }
  const typed = byId<HTMLInputElement>("account-token")?.value.trim() ?? "";
  console.log(`[account] stored token length: ${stored.length}, field token length: ${typed.length}`);
  if (isPlausibleToken(stored)) return stored;
  if (isPlausibleToken(typed)) return typed;
  return undefined;
}

export async function useAccountToken(): Promise<void> {
  const msg = byId("account-msg");
  const field = byId<HTMLInputElement>("account-token");
  if (!msg || !field) return;
  showFormMessage(msg, "");
  const typed = field.value.trim();
  if (typed && !isPlausibleToken(typed)) {
    showFormMessage(msg, `${translate("common.error")}: ${translate("account.notAToken")}`, "error");
    return;
  }
  const token = await resolveAccountToken();
  if (!token) {
    showFormMessage(msg, `${translate("common.error")}: ${translate("account.notLoggedIn")}`, "error");
    return;
  }
  try {
    await callCommand("set_auth_token", { token });
  } catch (e) {
    showError(msg, e);
    return;
  }
  setSignedIn();
  try {
    await callCommand("apply_hosted_asr_config", { token });
    showFormMessage(msg, translate("common.success"), "success");
  } catch (e) {
    showFormMessage(msg, `${translate("common.warning")}: ${errorText(e)}`, "warning");
  }
  void loadAccountDevices();
  void loadInviteCode();
}

function deviceRow(device: Device): HTMLElement {
  const name = el("div", { className: "device-name", text: asText(device.name) || translate("common.unknown") });
  if (device.current === true) name.append(el("span", { className: "device-current", i18n: "account.currentDevice" }));
  const info = el("div", { className: "device-info" }, name, el("div", { className: "device-meta", text: asText(device.last_active_at) }));
  const revoke = el("button", { className: "text-btn device-revoke-btn", i18n: "account.revoke", attrs: { type: "button" } });
  const row = el("div", { className: "device-item" }, info, revoke);
  row.setAttribute("data-device-id", asText(device.id));
  revoke.addEventListener("click", () => void revokeDevice(row, revoke));
  return row;
}

async function revokeDevice(row: HTMLElement, button: HTMLElement): Promise<void> {
  const id = row.getAttribute("data-device-id");
  if (!id) return;
  setButtonBusy(button, true);
  try {
    await callCommand("revoke_device", { deviceId: id });
    row.remove();
  } catch (e) {
    showFormMessage(byId("account-msg"), mapApiError(e), "error");
  } finally {
    setButtonBusy(button, false);
  }
}

export async function loadAccountDevices(): Promise<void> {
  const list = byId("account-devices-list");
  if (!list) return;
  list.replaceChildren(el("div", { className: "form-hint", i18n: "common.loading" }));
  try {
    const devices = await callCommand<unknown>("get_user_devices");
    const rows = Array.isArray(devices) ? devices : [];
    list.replaceChildren(...rows.map((d) => deviceRow((d ?? {}) as Device)));
  } catch (e) {
    console.error("[account] failed to load devices", errorText(e));
    list.replaceChildren(el("div", { className: "form-hint", text: mapApiError(e) }));
  }
}

let copyInvite: (() => void) | null = null;

export async function loadInviteCode(): Promise<void> {
  const code = byId("account-invite-code");
  const button = byId("account-copy-invite-btn");
  if (!code || !button) return;
  const count = byId("account-invite-count");
  const reward = byId("account-invite-reward");
  code.textContent = translate("common.loading");
  if (count) count.textContent = "--";
  if (reward) reward.textContent = "--";
  try {
    const invite = ((await callCommand<Invite | null>("get_invite_code")) ?? {}) as Invite;
    const text = asText(invite.code);
    code.textContent = text || "--";
    if (count) count.textContent = translateCount("account.invitedCount", Number(invite.invited_count ?? 0));
    if (reward) reward.textContent = translate("account.reward", { amount: asText(invite.reward_amount) || "--" });
    if (copyInvite) button.removeEventListener("click", copyInvite);
    copyInvite = () => void copyText(button, text);
    button.addEventListener("click", copyInvite);
  } catch (e) {
    console.error("[account] failed to load invite code", errorText(e));
    code.textContent = "--";
    showFormMessage(byId("account-msg"), mapApiError(e), "error");
  }
}

async function copyText(button: HTMLElement, text: string): Promise<void> {
  const msg = byId("account-msg");
  setButtonBusy(button, true);
  try {
    await writeClipboard(text);
    showFormMessage(msg, translate("common.copied"), "success");
  } catch (e) {
    showError(msg, e);
  } finally {
    setButtonBusy(button, false);
  }
}

async function copyToken(button: HTMLElement): Promise<void> {
  const msg = byId("account-msg");
  if (!msg) return;
  showFormMessage(msg, "");
  setButtonBusy(button, true);
  try {
    let token = byId<HTMLInputElement>("account-token")?.value.trim() ?? "";
    if (!isPlausibleToken(token)) token = (await storedToken()).trim();
    if (!isPlausibleToken(token)) {
      showFormMessage(msg, `${translate("common.error")}: ${translate("account.notLoggedIn")}`, "error");
      return;
    }
    await writeClipboard(token);
    showFormMessage(msg, translate("common.copied"), "success");
  } catch (e) {
    showError(msg, e);
  } finally {
    setButtonBusy(button, false);
  }
}

// The sign-in the button last started: a newer one stops the older one, whose late answer is
// then no news; so is the answer of a cancelled one.
let signInRun = 0;
let signInWaiting = false;

interface LoginWaiting {
  browser_opened?: unknown;
  url?: unknown;
}

/** The box under the buttons while a sign-in waits: what it waits for, its address, a cancel. */
function waitingBox(): HTMLElement | null {
  const existing = byId("account-login-waiting");
  if (existing) return existing;
  const actions = byId("account-login-btn")?.closest(".form-actions");
  if (!actions) return null;
  const url = el("input", {
    className: "account-login-url",
    attrs: { id: "account-login-url", type: "text", readonly: "", spellcheck: "false", autocomplete: "off" },
  });
  url.setAttribute("aria-labelledby", "account-login-waiting-text");
  const copy = el("button", { className: "text-btn", i18n: "account.copyAddress", attrs: { id: "account-copy-login-url", type: "button" } });
  const cancel = el("button", { i18n: "account.cancelLogin", attrs: { id: "account-cancel-login-btn", type: "button" } });
  copy.addEventListener("click", () => void copyText(copy, url.value));
  cancel.addEventListener("click", () => void cancelSignIn());
  const box = el(
    "div",
    { className: "account-login-waiting", attrs: { id: "account-login-waiting", role: "status" } },
    el("p", { className: "form-hint", attrs: { id: "account-login-waiting-text" } }),
    el("div", { className: "account-login-address" }, url, copy),
    el("div", { className: "form-actions" }, cancel),
  );
  box.hidden = true;
  actions.after(box);
  return box;
}

function showWaiting(waiting: LoginWaiting): void {
  if (!signInWaiting) return;
  const box = waitingBox();
  const text = byId("account-login-waiting-text");
  const url = byId<HTMLInputElement>("account-login-url");
  if (!box || !text || !url) return;
  const key = waiting.browser_opened === false ? "account.noBrowser" : "account.waitingForBrowser";
  text.setAttribute("data-i18n", key);
  text.textContent = translate(key);
  url.value = asText(waiting.url);
  box.hidden = false;
}

function hideWaiting(): void {
  signInWaiting = false;
  const box = byId("account-login-waiting");
  if (box) box.hidden = true;
}

async function cancelSignIn(): Promise<void> {
  ++signInRun;
  hideWaiting();
  setButtonBusy(byId("account-login-btn"), false);
  showFormMessage(byId("account-msg"), translate("account.loginCancelled"));
  try {
    await callCommand("cancel_desktop_login");
  } catch (e) {
    console.error("[account] cancelling the sign-in failed:", errorText(e));
  }
}

async function signIn(button: HTMLElement): Promise<void> {
  const msg = byId("account-msg");
  if (!msg || !byId("account-status-text") || !byId("account-details")) return;
  const run = ++signInRun;
  showFormMessage(msg, "");
  hideWaiting();
  signInWaiting = true;
  setButtonBusy(button, true, undefined, { pressable: true });
  let failure: unknown = null;
  try {
    await callCommand("start_desktop_login");
  } catch (e) {
    failure = e ?? "";
  }
  if (run !== signInRun) return;
  hideWaiting();
  setButtonBusy(button, false);
  if (failure !== null) {
    showError(msg, failure);
    return;
  }
  showFormMessage(msg, translate("common.success"), "success");
  setSignedIn();
  const field = byId<HTMLInputElement>("account-token");
  if (field) {
    try {
      field.value = await storedToken();
      console.log("[account] login success, token length:", field.value.length);
    } catch {
      field.value = "";
      console.error("[account] failed to read saved token after login");
    }
  }
  void loadAccountDevices();
  void loadInviteCode();
}

export async function initAccountTab(): Promise<void> {
  const field = byId<HTMLInputElement>("account-token");
  let stored = "";
  try {
    stored = await storedToken();
    if (field) field.value = isPlausibleToken(stored) ? stored : "";
    if (!isPlausibleToken(stored)) console.log("[account] no valid saved token, cleared input");
  } catch (e) {
    console.error("failed to load auth token", errorText(e));
    if (field) field.value = "";
    stored = "";
  }

  const login = byId("account-login-btn");
  login?.addEventListener("click", () => void signIn(login));
  listenEvent<LoginWaiting>("desktop-login-waiting", (e) => showWaiting((e.payload ?? {}) as LoginWaiting)).catch((e) =>
    console.error("[account] desktop-login-waiting listen failed:", errorText(e)),
  );
  byId("account-check-btn")?.addEventListener("click", () => void useAccountToken());
  const toggle = byId("account-token-toggle");
  toggle?.addEventListener("click", () => {
    tokenShown = !tokenShown;
    refreshAccountStatus();
  });
  const copy = byId("account-copy-token-btn");
  copy?.addEventListener("click", () => void copyToken(copy));
  refreshAccountStatus();

  if (stored) {
    void useAccountToken();
  } else {
    refreshAccountStatus();
    document.querySelector<HTMLElement>('.settings-tab-btn[data-tab="account"]')?.click();
  }
  void loadAccountDevices();
  void loadInviteCode();
}
