// Browser tests of the subtitle tab: the display-mode radios, the style sliders and the window
// size hint.
import { join } from "node:path";
import {
  ARTIFACTS,
  callLog,
  calls,
  check,
  clearCalls,
  equal,
  noScriptErrors,
  pauseTimeouts,
  pixel,
  setAnswer,
  text,
  waitCalls,
  waitText,
} from "../harness.mjs";

export const SCENARIOS = {
  async "in the dark theme only the chosen display-mode radio shows a dot; the others are dark rings"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    await page.waitForTimeout(300);
    const centre = async (value) => {
      const box = await page.locator(`input[name="s-display-mode"][value="${value}"]`).boundingBox();
      return pixel(page, box.x + box.width / 2, box.y + box.height / 2);
    };
    const accent = (c) => c[2] > 180 && c[2] - Math.max(c[0], c[1]) > 60;
    const dark = (c) => Math.max(c[0], c[1], c[2]) < 80;
    for (const chosen of ["both", "translated"]) {
      await page.click(`input[name="s-display-mode"][value="${chosen}"]`);
      await page.waitForTimeout(200);
      for (const value of ["both", "source", "translated"]) {
        const c = await centre(value);
        if (value === chosen) check(accent(c), `${value} chosen: centre ${c} is not the accent`);
        else check(dark(c), `${value} not chosen: centre ${c} is not dark`);
      }
    }
  },

  async "quick slider moves send one style edit after 400 ms, and Apply sends the pending edit first"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    await clearCalls(page);
    const move = (id, value) =>
      page.$eval(
        id,
        (el, v) => {
          el.value = String(v);
          el.dispatchEvent(new Event("input", { bubbles: true }));
        },
        value,
      );
    const lastMove = await page.$eval("#s-font-size", (el) => {
      for (const v of [30, 32, 34]) {
        el.value = String(v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return performance.now();
    });
    equal(await text(page, "#s-font-size-value"), "34px", "label follows at once");
    await waitCalls(page, "apply_subtitle_style");
    await page.waitForTimeout(450);
    equal(await calls(page, "apply_subtitle_style"), [{ style: { font_size: 34 } }], "one edit with the last size");
    const sentAt = (await callLog(page)).find((c) => c.cmd === "apply_subtitle_style").t;
    check(sentAt - lastMove >= 399, `sent ${Math.round(sentAt - lastMove)} ms after the last move`);
    await waitText(page, "#s-style-msg", "已应用");

    // The page's clock stops here, so that the edit is still pending when Apply is pressed however
    // long the next steps take.
    await pauseTimeouts(page);
    await move("#s-bg-opacity", 5);
    equal(await text(page, "#s-bg-opacity-value"), "8%", "opacity label");
    await page.fill("#s-win-height", "200");
    await setAnswer(page, "get_subtitle_window_size", { width: 1000, height: 200 });
    await clearCalls(page);
    await page.click("#s-save-style-btn");
    await waitCalls(page, "get_subtitle_window_size");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["apply_subtitle_style", { style: { bg_opacity: 8 } }],
        [
          "apply_subtitle_style",
          {
            style: {
              font_size: 34,
              font_color: "#f1c40f",
              show_source: true,
              show_translated: true,
              hide_delay_ms: 5000,
              bg_opacity: 5,
              multi_line_enabled: true,
              multi_line_count: 3,
            },
          },
        ],
        ["set_subtitle_window_size", { width: 1000, height: 200 }],
        ["get_subtitle_window_size", {}],
      ],
      "partial edit, full style, window size, the size as applied",
    );
    await waitText(page, "#s-style-msg", "已应用");
    await page.waitForTimeout(500);
    equal((await calls(page, "apply_subtitle_style")).length, 2, "the pending edit was taken, not sent again");
    await page.selectOption("#s-multi-line-count", "4");
    equal(await page.inputValue("#s-win-height"), "210", "height raised for four lines");
    await noScriptErrors(page);
  },

  async "the largest font in the default window says under the window size that a taller window is needed"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    if (await page.isChecked("#s-multi-line")) await page.click("#s-multi-line");
    await page.fill("#s-win-height", "120");
    await page.$eval("#s-font-size", (el) => {
      el.value = el.max;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    check(await page.isVisible("#s-font-height-hint"), "hint shown at the largest font");
    check((await text(page, "#s-font-height-hint")).includes("154"), `hint names the height: ${await text(page, "#s-font-height-hint")}`);
    await page.locator("#settings-tab-subtitle").screenshot({ path: join(ARTIFACTS, "settings_subtitle_font_height_hint.png") });
    await page.fill("#s-win-height", "160");
    check(!(await page.isVisible("#s-font-height-hint")), "no hint once the window is tall enough");
    await page.$eval("#s-font-size", (el) => {
      el.value = "24";
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.fill("#s-win-height", "120");
    check(!(await page.isVisible("#s-font-height-hint")), "no hint at the default size");
    await noScriptErrors(page);
  },
};

export const OPTIONS = {};
