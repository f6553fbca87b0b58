// Browser tests of the panel's frame: the start-up order of the tabs, the tab list's keys and the
// language switch.
import {
  callLog,
  calls,
  check,
  clearCalls,
  emit,
  equal,
  noScriptErrors,
  text,
  waitText,
} from "../harness.mjs";
import { TOKEN, activeTab } from "./fixtures.mjs";

export const SCENARIOS = {
  async "starts the tabs in order and waits for the account tab's token read"(page) {
    const log = await callLog(page, { all: true });
    const index = (pred, what) => {
      const i = log.findIndex(pred);
      check(i >= 0, `no call for ${what}`);
      return i;
    };
    const gets = log.map((c, i) => [c, i]).filter(([c]) => c.cmd === "get_settings").map(([, i]) => i);
    const order = [
      ["title", index((c) => c.cmd === "plugin:window|set_title", "title")],
      ["s- poll", index((c) => c.cmd === "get_ipc_connected", "s- poll")],
      ["o- poll", log.findIndex((c, i) => c.cmd === "get_ipc_connected" && i > index((x) => x.cmd === "get_ipc_connected", "s-"))],
      ["audio", index((c) => c.cmd === "list_audio_devices", "audio")],
      ["subtitle", index((c) => c.cmd === "get_subtitle_style", "subtitle")],
      ["ai", gets[2]],
      ["translation", gets[3]],
      ["account", index((c) => c.cmd === "get_auth_token", "account")],
      ["history", gets[4]],
      ["overview", index((c) => c.cmd === "get_subtitle_history" && c.args.limit === 5, "overview")],
      ["general", index((c) => c.cmd === "plugin:app|version", "general")],
    ];
    for (let i = 1; i < order.length; i++) check(order[i - 1][1] < order[i][1], `${order[i - 1][0]} before ${order[i][0]}: ${JSON.stringify(order)}`);
    const token = log.find((c) => c.cmd === "get_auth_token");
    const after = log.filter((c) => c.t > token.t && c.t < token.done).map((c) => c.cmd);
    for (const cmd of after) check(!["get_subtitle_history", "plugin:app|version"].includes(cmd), `${cmd} ran before the token read was answered`);
    equal(log.filter((c) => c.cmd === "get_ipc_connected").length, 2, "one poll per prefix");
    equal((await calls(page, "set_auth_token"))[0], { token: TOKEN }, "stored token used again");
    equal(await calls(page, "apply_hosted_asr_config"), [{ token: TOKEN }], "hosted config applied with it");
    equal(await text(page, "#account-status-text"), "已登录", "signed in");
    equal(await page.$eval("#account-details", (e) => e.hidden), false, "details shown");
    equal(await activeTab(page), "overview", "overview stays first with a token");
    await noScriptErrors(page);
  },

  async "without a token the account tab comes first and reads not signed in"(page) {
    equal(await activeTab(page), "account", "account tab active");
    check(await page.isVisible("#settings-tab-account"), "account content shown");
    equal(await text(page, "#account-status-text"), "未登录：请点击下方按钮获取 Token", "status line");
    equal(await page.getAttribute("#account-status-text", "class"), "status-value warning", "warning class");
    equal(await calls(page, "set_auth_token"), [], "nothing stored");
    equal(await text(page, "#account-msg"), "未登录，请重新登录", "device load failure mapped");
    await noScriptErrors(page);
  },

  async "the tab list moves with the arrows, Home and End, and wraps"(page) {
    await page.focus('.settings-tab-btn[data-tab="overview"]');
    const press = async (key, expected) => {
      await page.keyboard.press(key);
      equal(await activeTab(page), expected, `after ${key}`);
      equal(await page.evaluate(() => document.activeElement?.dataset.tab), expected, `focus after ${key}`);
      check(await page.isVisible(`#settings-tab-${expected}`), `${expected} content shown`);
    };
    await press("ArrowUp", "general");
    await press("ArrowDown", "overview");
    await press("ArrowDown", "account");
    await press("End", "general");
    await press("ArrowDown", "overview");
    await press("Home", "overview");
    await press("ArrowRight", "overview");
    await press("ArrowLeft", "overview");
    await clearCalls(page);
    await page.click('.settings-tab-btn[data-tab="history"]');
    await page.click('.settings-tab-btn[data-tab="overview"]');
    equal(
      (await callLog(page)).filter((c) => c.cmd === "get_subtitle_history").map((c) => c.args),
      [{ limit: 100 }, { limit: 5 }],
      "activation reloads the history lists",
    );
    equal(await page.locator(".settings-tab-content.active").count(), 1, "one content active");
    await noScriptErrors(page);
  },

  async "a language switch rewrites the title, tiles, account line and lists"(page) {
    await emit(page, "settingsClosed");
    await page.click('.settings-tab-btn[data-tab="general"]');
    await clearCalls(page);
    await page.selectOption("#ui-language", "en");
    await waitText(page, "#o-ipc-status", "Connected");
    await waitText(page, "#o-history-list .history-item:first-child .history-source", "Good evening, everyone.");
    const log = await callLog(page, { all: true });
    equal(
      log.filter((c) => c.cmd === "plugin:window|set_title").map((c) => c.args.title),
      ["Settings - Tessivane", "Settings - Tessivane"],
      "title from the language event and from the tab",
    );
    equal(log.filter((c) => c.cmd === "get_ipc_connected").length, 2, "both prefixes polled once");
    equal(
      log.filter((c) => c.cmd === "get_subtitle_history").map((c) => c.args),
      [{ limit: 100 }, { limit: 5 }],
      "both history lists reloaded",
    );
    equal(await calls(page, "save_settings"), [{ settings: { language: "en" } }], "language saved");
    equal(await text(page, "#account-status-text"), "Logged in", "account line");
    equal(await text(page, "#account-token-toggle"), "Show", "toggle label");
    equal(await text(page, ".device-current"), "Current device", "device badge");
    equal(await text(page, ".device-item:first-child .device-revoke-btn"), "Log out this device", "revoke label");
    equal(await text(page, '.local-model-item[data-id="faster-whisper-tiny"] .local-model-meta'), "Downloaded · 74.0 MB", "models list");
    equal(await text(page, '.settings-tab-btn[data-tab="ai-service"] span'), "AI Service", "tab label");
    equal(await page.evaluate(() => document.documentElement.lang), "en", "root lang");
    await page.waitForTimeout(5300);
    equal((await calls(page, "get_ipc_connected")).length, 2, "no timer added while the panel is closed");
    await noScriptErrors(page);
  },
};

export const OPTIONS = {
  "starts the tabs in order and waits for the account tab's token read": {
    answers: { get_auth_token: { __delay: 400, value: TOKEN } },
  },
  "without a token the account tab comes first and reads not signed in": {
    answers: { get_auth_token: "", get_user_devices: { __fail: "not authenticated" }, get_invite_code: { __fail: "not authenticated" } },
  },
};
