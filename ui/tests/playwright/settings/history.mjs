// Browser tests of the history tab: the virtual list, search, copy, delete and export.
import {
  callLog,
  calls,
  check,
  clearCalls,
  equal,
  noScriptErrors,
  setAnswer,
  text,
  waitText,
} from "../harness.mjs";

export const SCENARIOS = {
  async "the history list draws long lists virtually, searches, copies, deletes and exports"(page) {
    await page.click('.settings-tab-btn[data-tab="history"]');
    await page.waitForSelector("#s-history-list .history-viewport");
    const drawn = () => page.$$eval("#s-history-list .history-visible .history-item", (rows) => rows.map((r) => Number(r.dataset.historyId)));
    equal(await page.$eval("#s-history-list .history-viewport", (v) => v.clientHeight), 420, "viewport height");
    equal(await page.$eval("#s-history-list .history-spacer", (v) => v.style.height), "3200px", "spacer for 40 rows");
    equal(await drawn(), [0, 1, 2, 3, 4, 5, 6, 7, 8], "rows at offset 0");
    await page.$eval("#s-history-list .history-viewport", (v) => v.scrollTo(0, 800));
    await page.waitForFunction(() => document.querySelector("#s-history-list .history-visible").style.transform === "translateY(640px)");
    equal(await drawn(), [8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18], "rows at offset 800");
    equal(await text(page, "#s-history-count"), "已记录 40 条", "count");

    await page.fill("#s-history-search", "LINE 1");
    equal(await text(page, "#s-history-count"), "已记录 11 条", "filtered count");
    check(!(await page.isVisible("#s-history-list .history-viewport")), "a short result is a plain list");
    await page.fill("#s-history-search", "nothing matches");
    equal(await text(page, "#s-history-count"), "已记录 0 条", "zero while nothing matches");
    equal(await text(page, "#s-history-list"), "暂无历史记录", "empty text");
    await page.fill("#s-history-search", "line 12");

    await page.hover('#s-history-list .history-item[data-history-id="12"]');
    await page.click('#s-history-list .history-item[data-history-id="12"] .history-copy-btn');
    equal(await page.evaluate(() => window.__clipboard), ["译文 12"], "translation copied");
    check(await page.$eval('#s-history-list .history-item[data-history-id="12"] .history-copy-btn', (b) => b.classList.contains("copied")), "copied state");
    await page.waitForTimeout(1600);
    check(
      !(await page.$eval('#s-history-list .history-item[data-history-id="12"] .history-copy-btn', (b) => b.classList.contains("copied"))),
      "copied state gone after 1.5 s",
    );

    await clearCalls(page);
    await page.hover('#s-history-list .history-item[data-history-id="12"]');
    await page.click('#s-history-list .history-item[data-history-id="12"] .history-delete-btn');
    await page.waitForSelector('#s-history-list .history-item[data-history-id="12"]', { state: "detached" });
    equal(await calls(page, "delete_subtitle_history"), [{ id: 12 }], "delete by id");
    equal(await text(page, "#s-history-count"), "已记录 0 条", "count after delete");
    equal(await calls(page, "get_subtitle_history"), [], "no reload");

    await page.selectOption("#s-export-format", "json");
    await clearCalls(page);
    await page.click("#s-export-history-btn");
    await waitText(page, "#s-history-msg", "已导出到所选位置");
    const today = new Date().toISOString().slice(0, 10);
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["export_subtitle_history", { format: "json" }],
        ["plugin:dialog|save", { defaultPath: `tessivane_history_${today}.json`, filters: [{ name: "JSON", extensions: ["json"] }] }],
        ["plugin:fs|write_text_file", { path: "/home/u/Downloads/h.json", contents: '[{"id":1}]' }],
      ],
      "export written through the dialog",
    );
    // A failed direct save says why: the write scope's refusal in words, else the shell's text.
    for (const [dialog, write, message] of [
      ["/home/u/h.json", { __fail: "forbidden path: /home/u/h.json" }, "直接保存失败，导出内容已复制到剪贴板: 所选位置不在允许的文件夹（下载、文档、桌面）内"],
      [
        "/home/u/Downloads/h.json",
        { __fail: "failed to write /home/u/Downloads/h.json: No space left on device" },
        "直接保存失败，导出内容已复制到剪贴板: failed to write /home/u/Downloads/h.json: No space left on device",
      ],
      [{ __fail: "no display" }, null, "直接保存失败，导出内容已复制到剪贴板: no display"],
    ]) {
      await setAnswer(page, "plugin:dialog|save", dialog);
      await setAnswer(page, "plugin:fs|write_text_file", write);
      await page.evaluate(() => (window.__clipboard = []));
      await page.click("#s-export-history-btn");
      await waitText(page, "#s-history-msg", message);
      equal(await page.evaluate(() => window.__clipboard.at(-1)), '[{"id":1}]', "export on the clipboard");
      equal(await page.getAttribute("#s-history-msg", "class"), "form-msg warning", "warning kind");
    }
    await noScriptErrors(page);
  },
};

export const OPTIONS = {
  "the history list draws long lists virtually, searches, copies, deletes and exports": {
    answers: {
      get_subtitle_history: {
        items: Array.from({ length: 40 }, (_, i) => ({
          id: i,
          source_text: `Line ${i}`,
          translated_text: `译文 ${i}`,
          source_language: "en",
          target_language: "zh-CN",
          created_at: "2026-12-14T10:00:00Z",
        })),
        count: 40,
      },
      export_subtitle_history: { format: "json", content: '[{"id":1}]' },
      "plugin:dialog|save": "/home/u/Downloads/h.json",
    },
  },
};
