// Browser tests of the general tab: the shortcut recorder.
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

export const SCENARIOS = {
  async "the shortcut recorder spells key presses and saves them"(page) {
    await page.click('.settings-tab-btn[data-tab="general"]');
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Shift+L", "loaded");
    await page.focus("#shortcut-toggle-overlay");
    await clearCalls(page);
    const cases = [
      ["Shift", "Ctrl+Shift+S", 0],
      ["Control", "Ctrl+Shift+S", 0],
      ["Control+Shift+L", "Ctrl+Shift+L", 1],
      ["Alt+F5", "Alt+F5", 2],
      ["Control+F12", "Ctrl+F12", 3],
      ["Control+Space", "Ctrl+Space", 4],
      ["Control+Alt+ArrowUp", "Ctrl+Alt+Up", 5],
      ["Control+Shift+KeyS", "Ctrl+Shift+S", 6],
    ];
    for (const [keys, expected, saves] of cases) {
      await page.keyboard.press(keys);
      equal(await page.inputValue("#shortcut-toggle-overlay"), expected, `${keys} in the field`);
      equal((await calls(page, "save_shortcuts")).length, saves, `saves after ${keys}`);
    }
    equal((await calls(page, "save_shortcuts")).at(-1), { toggleOverlay: "Ctrl+Shift+S", toggleLock: "Ctrl+Shift+L" }, "saved pair");
    await waitText(page, "#shortcut-msg", "保存成功");
    // Typed by hand: Shift gives the capitals and the plus signs; Tab leaves the field and saves
    // the text; Shift+Tab comes back and records nothing.
    await page.fill("#shortcut-toggle-overlay", "");
    for (const ch of "Alt+Shift+O") {
      await page.keyboard.press(ch === "+" ? "Shift+Equal" : ch >= "A" && ch <= "Z" ? `Shift+Key${ch}` : `Key${ch.toUpperCase()}`);
    }
    equal(await page.inputValue("#shortcut-toggle-overlay"), "Alt+Shift+O", "typed by hand");
    equal((await calls(page, "save_shortcuts")).length, 6, "nothing saved while typing");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-lock"), "Tab moves to the next field");
    await waitCalls(page, "save_shortcuts", 7);
    equal((await calls(page, "save_shortcuts")).at(-1), { toggleOverlay: "Alt+Shift+O", toggleLock: "Ctrl+Shift+L" }, "typed pair");
    await page.keyboard.press("Shift+Tab");
    check(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-overlay"), "Shift+Tab moves back");
    equal((await calls(page, "save_shortcuts")).length, 7, "Tab and Shift+Tab record nothing");
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Shift+L", "lock field unchanged");
    await page.keyboard.press("Escape");
    equal(await calls(page, "close_settings_panel"), [], "Escape in the field does not close the panel");
    check(!(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-overlay")), "the field was left");
    await setAnswer(page, "save_shortcuts", { __fail: "shortcuts must differ" });
    await page.focus("#shortcut-toggle-lock");
    await page.keyboard.press("Control+Shift+S");
    await waitText(page, "#shortcut-msg", "快捷键无效: shortcuts must differ");
    await page.keyboard.press("Control+Escape");
    await waitCalls(page, "close_settings_panel");
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Escape", "Ctrl+Escape recorded");
    await noScriptErrors(page);
  },
};

export const OPTIONS = {};
