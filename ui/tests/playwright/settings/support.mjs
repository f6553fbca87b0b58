// Browser tests of the support tab: feedback and diagnostics.
import {
  calls,
  check,
  clearCalls,
  equal,
  noScriptErrors,
  setAnswer,
  text,
  waitCalls,
  waitText,
} from "../harness.mjs";
import { DIAGNOSTICS } from "./fixtures.mjs";

export const SCENARIOS = {
  async "feedback goes with its category, and the crash-report switch saves its key"(page) {
    await page.click('.settings-tab-btn[data-tab="support"]');
    check(await page.isChecked("#support-crash-reports"), "crash reports on when missing");
    await page.selectOption("#feedback-category", "performance");
    await page.fill("#feedback-text", "Subtitles lag behind the video.");
    await clearCalls(page);
    await page.click("#feedback-submit-btn");
    await waitText(page, "#feedback-msg", "成功");
    equal(await calls(page, "submit_feedback"), [{ comment: "Subtitles lag behind the video.", category: "performance" }], "feedback");
    equal(await page.inputValue("#feedback-text"), "", "text area emptied");
    await setAnswer(page, "submit_feedback", { __fail: "feedback upload error: 503" });
    await page.fill("#feedback-text", "again");
    await page.click("#feedback-submit-btn");
    await waitText(page, "#feedback-msg", "错误: feedback upload error: 503");
    equal(await page.inputValue("#feedback-text"), "again", "text kept after a failure");

    await page.click("#support-crash-reports");
    await waitCalls(page, "save_settings");
    equal(await calls(page, "save_settings"), [{ settings: { crash_reports_enabled: false } }], "switch saved");
    await setAnswer(page, "save_settings", { __fail: "disk full" });
    await page.click("#support-crash-reports");
    await waitCalls(page, "save_settings", 2);
    await page.waitForTimeout(100);
    check(!(await page.isChecked("#support-crash-reports")), "switch put back after a failed save");
    await noScriptErrors(page);
  },

  async "diagnostics fill one row per check, the banner for silent audio, and copy the report"(page) {
    await page.click('.settings-tab-btn[data-tab="support"]');
    check(await page.isHidden("#diagnostics-list"), "list hidden before the first run");
    await page.click("#support-diagnostics-btn");
    await page.waitForSelector("#diagnostics-list .diagnostics-item");
    equal(await calls(page, "run_diagnostics"), [{}], "one run");
    equal(
      await page.$$eval(".diagnostics-item", (r) => r.map((x) => [x.querySelector(".diagnostics-name").textContent, x.className])),
      [
        ["network", "diagnostics-item ok"],
        ["ipc", "diagnostics-item ok"],
        ["audio", "diagnostics-item warn"],
        ["asr", "diagnostics-item fail"],
        ["translation", "diagnostics-item skipped"],
        ["backend", "diagnostics-item fail"],
      ],
      "rows",
    );
    equal(await text(page, ".diagnostics-banner"), "视频在放但没字幕？检测到 30 秒无音频输入", "banner");
    equal(await text(page, ".diagnostics-item.warn .diagnostics-status"), "警告", "warn pill");
    equal(await text(page, ".diagnostics-item:last-child .diagnostics-duration"), "0ms", "missing duration");
    equal(await text(page, "#support-diagnostics-btn"), "运行诊断", "button text back");
    await page.click("#support-copy-report-btn");
    await waitText(page, "#support-diagnostics-msg", "报告已复制到剪贴板");
    equal(await calls(page, "get_diagnostics_report"), [{ upload: false }], "report asked without upload");
    equal(await page.evaluate(() => window.__clipboard), ["Tessivane diagnostics report\nnetwork: ok"], "report copied");
    equal(await page.getAttribute('.legal-link[data-legal-path="/terms"]', "href"), "https://api.tessivane.invalid/terms", "terms link");
    await noScriptErrors(page);
  },
};

export const OPTIONS = {
  "diagnostics fill one row per check, the banner for silent audio, and copy the report": {
    answers: { run_diagnostics: DIAGNOSTICS, get_diagnostics_report: "Tessivane diagnostics report\nnetwork: ok" },
  },
};
