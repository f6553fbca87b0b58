// Browser tests of the account tab: sign-in, the waiting sign-in, and the devices.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  ARTIFACTS,
  callLog,
  calls,
  check,
  clearCalls,
  emit,
  equal,
  noScriptErrors,
  setAnswer,
  text,
  waitCalls,
  waitText,
} from "../harness.mjs";
import { TOKEN, XSS } from "./fixtures.mjs";

export const SCENARIOS = {
  async "sign-in reads the stored token again and loads the account"(page) {
    await setAnswer(page, "get_auth_token", TOKEN);
    await setAnswer(page, "get_user_devices", [{ id: "dev-9", name: "This PC", current: true, last_active_at: "now" }]);
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click("#account-login-btn");
    await waitText(page, "#account-msg", "成功");
    await waitText(page, ".device-name", "This PC当前设备");
    equal(
      (await callLog(page)).map((c) => c.cmd),
      ["start_desktop_login", "get_auth_token", "get_user_devices", "get_invite_code"],
      "call log",
    );
    equal(await page.inputValue("#account-token"), TOKEN, "field holds the stored token");
    equal(await page.getAttribute("#account-token", "type"), "password", "still hidden");
    equal(await text(page, "#account-status-text"), "已登录", "signed in");
    equal(await text(page, "#account-invite-count"), "已邀请 3 人", "invite count");
    await setAnswer(page, "start_desktop_login", { __fail: "login timed out waiting for callback" });
    await page.click("#account-login-btn");
    await waitText(page, "#account-msg", "错误: login timed out waiting for callback");
    await noScriptErrors(page);
  },

  async "a waiting sign-in says what it waits for, offers its address and can be cancelled"(page) {
    const url = "https://signin.invalid/desktop-auth?redirect_uri=http%3A%2F%2Flocalhost%3A18765%2Fcallback&state=" + "S".repeat(43) + "&auto=1";
    await setAnswer(page, "start_desktop_login", { __delay: 60000, value: null });
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click("#account-login-btn");
    await emit(page, "desktop-login-waiting", { browser_opened: false, url });
    await page.waitForSelector("#account-login-waiting", { state: "visible" });
    equal(await text(page, "#account-login-waiting-text"), "未找到可以打开网页的程序。请在浏览器中打开以下地址完成登录：", "no-browser text");
    equal(await page.inputValue("#account-login-url"), url, "address offered");
    const fits = await page.evaluate(() => {
      const box = document.getElementById("account-login-waiting").getBoundingClientRect();
      const tab = document.getElementById("settings-tab-account").getBoundingClientRect();
      return box.left >= tab.left && box.right <= tab.right + 0.5;
    });
    check(fits, "the waiting box stays inside the tab");
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, "settings-account-waiting.png") });
    await page.click("#account-cancel-login-btn");
    await waitText(page, "#account-msg", "已取消登录");
    equal((await calls(page, "cancel_desktop_login")).length, 1, "cancel sent");
    equal(await page.isVisible("#account-login-waiting"), false, "box gone");
    await noScriptErrors(page);
  },

  async "revoking a device removes its row, and a failure shows the mapped error"(page) {
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click('.device-item[data-device-id="dev-2"] .device-revoke-btn');
    await page.waitForSelector('.device-item[data-device-id="dev-2"]', { state: "detached" });
    equal(await callLog(page).then((l) => l.map((c) => [c.cmd, c.args])), [["revoke_device", { deviceId: "dev-2" }]], "call log");
    await setAnswer(page, "revoke_device", { __fail: "server error: 502 Bad Gateway" });
    await page.click('.device-item[data-device-id="dev-1"] .device-revoke-btn');
    await waitText(page, "#account-msg", "服务器错误，请稍后再试");
    equal(await page.locator(".device-item").count(), 1, "the row stays");
    equal(await text(page, '.device-item[data-device-id="dev-1"] .device-revoke-btn'), "退出此设备", "button restored");
    check(!(await page.isDisabled('.device-item[data-device-id="dev-1"] .device-revoke-btn')), "button enabled again");
    await noScriptErrors(page);
  },

  async "a device id holding markup is shown as text and creates no element"(page) {
    await page.click('.settings-tab-btn[data-tab="account"]');
    equal(await page.locator("#account-devices-list img").count(), 0, "no image element");
    equal(await page.locator("img").count(), 0, "none anywhere");
    equal(await page.getAttribute(".device-item", "data-device-id"), XSS, "id kept as an attribute value");
    equal(await text(page, ".device-item .device-name"), XSS, "name shown as text");
    equal(await text(page, ".device-item .device-meta"), XSS, "meta shown as text");
    equal(await text(page, "#account-invite-code"), XSS, "invite code as text");
    await clearCalls(page);
    await page.click(".device-revoke-btn");
    await waitCalls(page, "revoke_device");
    equal(await calls(page, "revoke_device"), [{ deviceId: XSS }], "the id sent back unchanged");
    equal(page.dialogs, [], "no script ran");
    await noScriptErrors(page);
  },
};

export const OPTIONS = {
  "a device id holding markup is shown as text and creates no element": {
    answers: {
      get_user_devices: [{ id: XSS, name: XSS, current: false, last_active_at: XSS }],
      get_invite_code: { code: XSS, invited_count: XSS, reward_amount: XSS },
    },
  },
};
