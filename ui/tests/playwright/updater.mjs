// Browser tests of the update flow: the overlay page's check at start and the General tab's
// manual check, against the fake bridge's updater, dialogs and commands.
import { calls, callLog, equal, openPage, OVERLAY_ANSWERS, runScenarios, waitCalls } from "./harness.mjs";
import { openSettings } from "./settings.mjs";

const REGULAR = { version: "0.5.0", currentVersion: "0.4.53", date: null, body: "notes", rawJson: { version: "0.5.0" } };
const FORCED = { ...REGULAR, rawJson: { version: "0.5.0", force: true } };
const REFUSAL = "update package refused: its signature is for version 0.4.0, the feed offers 0.5.0";

// Records the page's "tessivane:update-available" events before any page script runs.
function recordUpdateEvents() {
  window.__updateEvents = [];
  window.addEventListener("tessivane:update-available", (e) => window.__updateEvents.push(e.detail));
}

function openOverlay(context, baseUrl, settings, update, dialogAnswer = false) {
  return openPage(context, baseUrl, {
    label: "overlay",
    answers: {
      ...OVERLAY_ANSWERS,
      get_settings: { language: "en", theme: "dark", ...settings },
      "plugin:updater|check": update,
      "plugin:dialog|message": dialogAnswer,
    },
    ready: () => window.__calls.some((c) => c.cmd === "plugin:updater|check"),
  });
}

const announced = (page) => page.evaluate(() => window.__updateEvents);

// The flow's own calls, dialogs written as dialog:<kind>:<buttons>.
async function flow(page) {
  const keep = ["plugin:updater|check", "plugin:updater|download_and_install", "plugin:dialog|message", "frontend_log", "flush_usage", "exit_app", "plugin:process|restart", "plugin:process|exit"];
  return (await callLog(page, { all: true }))
    .filter((c) => keep.includes(c.cmd) && !(c.cmd === "frontend_log" && !String(c.args.message).startsWith("[updater]")))
    .map((c) => (c.cmd === "plugin:dialog|message" ? `dialog:${c.args.kind}:${c.args.buttons}` : c.cmd));
}

const settle = (page) => page.waitForTimeout(300);

export async function runUpdaterScenarios(context, baseUrl) {
  await context.addInitScript(recordUpdateEvents);
  const OPEN = {};
  const SCENARIOS = {
    async "a manual check with nothing newer shows the up-to-date dialog"(page) {
      await page.click('.settings-tab-btn[data-tab="general"]');
      await page.click("#general-check-update-btn");
      await waitCalls(page, "plugin:dialog|message");
      equal(await flow(page), ["plugin:updater|check", "dialog:info:Ok"], "flow");
    },
    async "a regular update at start with auto update missing shows no dialog and is announced"(page) {
      await settle(page);
      equal(await flow(page), ["plugin:updater|check"], "flow");
      equal(await announced(page), [{ version: "0.5.0" }], "events");
    },
    async "a regular update at start with auto update on is announced without a dialog"(page) {
      await settle(page);
      equal(await flow(page), ["plugin:updater|check"], "flow");
      equal(await announced(page), [{ version: "0.5.0" }], "events");
    },
    async "a regular update at start with auto update off is neither kept nor announced"(page) {
      await settle(page);
      equal(await flow(page), ["plugin:updater|check"], "flow");
      equal(await announced(page), [], "events");
    },
    async "a forced update at start asks even with auto update off, and Quit exits"(page) {
      await waitCalls(page, "exit_app");
      equal(await flow(page), ["plugin:updater|check", "dialog:warning:OkCancel", "exit_app"], "flow");
      equal(await announced(page), [], "events");
    },
    async "a forced install logs, flushes, installs, tells, flushes and restarts in that order"(page) {
      await waitCalls(page, "plugin:process|restart");
      equal(
        await flow(page),
        ["plugin:updater|check", "dialog:warning:OkCancel", "frontend_log", "flush_usage", "plugin:updater|download_and_install", "dialog:info:Ok", "flush_usage", "plugin:process|restart"],
        "flow",
      );
      equal((await calls(page, "frontend_log")).map((a) => a.message).filter((m) => m.startsWith("[updater]")), ["[updater] update install started (v0.5.0, forced=true), app will exit for update package"], "log line");
    },
    async "a regular install from the General tab tells and does not restart"(page) {
      await page.click('.settings-tab-btn[data-tab="general"]');
      await page.click("#general-check-update-btn");
      await waitCalls(page, "plugin:dialog|message", 2);
      await settle(page);
      equal(await flow(page), ["plugin:updater|check", "dialog:info:OkCancel", "frontend_log", "flush_usage", "plugin:updater|download_and_install", "dialog:info:Ok"], "flow");
    },
    async "a manual check that fails is titled as a failed check, its reason after"(page) {
      await page.click('.settings-tab-btn[data-tab="general"]');
      await page.click("#general-check-update-btn");
      await waitCalls(page, "plugin:dialog|message");
      equal(await flow(page), ["plugin:updater|check", "dialog:error:Ok"], "flow");
      const [shown] = await calls(page, "plugin:dialog|message");
      equal([shown.title, shown.message], ["检查更新失败", "无法检查是否有新版本。\n\n原因：update feed answered 500 Internal Server Error"], "dialog");
    },
    async "a failed install after a good check is titled as a failed install"(page) {
      await page.click('.settings-tab-btn[data-tab="general"]');
      await page.click("#general-check-update-btn");
      await waitCalls(page, "plugin:dialog|message", 2);
      await settle(page);
      equal(await flow(page), ["plugin:updater|check", "dialog:info:OkCancel", "frontend_log", "flush_usage", "plugin:updater|download_and_install", "dialog:error:Ok"], "flow");
      const shown = await calls(page, "plugin:dialog|message");
      equal(shown.map((d) => d.title), ["发现新版本", "更新失败"], "titles");
      equal(shown[1].message, `Tessivane v0.5.0 未能安装，当前版本保持不变。\n\n原因：${REFUSAL}`, "message");
    },
  };
  OPEN["a manual check that fails is titled as a failed check, its reason after"] = () =>
    openSettings(context, baseUrl, { answers: { "plugin:updater|check": { __fail: "update feed answered 500 Internal Server Error" }, "plugin:dialog|message": true } });
  OPEN["a failed install after a good check is titled as a failed install"] = () =>
    openSettings(context, baseUrl, { answers: { "plugin:updater|check": REGULAR, "plugin:dialog|message": true, "plugin:updater|download_and_install": { __fail: REFUSAL } } });
  OPEN["a manual check with nothing newer shows the up-to-date dialog"] = () =>
    openSettings(context, baseUrl, { answers: { "plugin:updater|check": null, "plugin:dialog|message": true } });
  OPEN["a regular update at start with auto update missing shows no dialog and is announced"] = () => openOverlay(context, baseUrl, {}, REGULAR);
  OPEN["a regular update at start with auto update on is announced without a dialog"] = () => openOverlay(context, baseUrl, { auto_update: true }, REGULAR);
  OPEN["a regular update at start with auto update off is neither kept nor announced"] = () => openOverlay(context, baseUrl, { auto_update: false }, REGULAR);
  OPEN["a forced update at start asks even with auto update off, and Quit exits"] = () => openOverlay(context, baseUrl, { auto_update: false }, FORCED, false);
  OPEN["a forced install logs, flushes, installs, tells, flushes and restarts in that order"] = () => openOverlay(context, baseUrl, {}, FORCED, true);
  OPEN["a regular install from the General tab tells and does not restart"] = () =>
    openSettings(context, baseUrl, { answers: { "plugin:updater|check": REGULAR, "plugin:dialog|message": true } });
  return runScenarios(SCENARIOS, (name) => OPEN[name]());
}
