import { beforeEach, describe, expect, it, vi } from "vitest";
import { $, installPage, settle, type FakeBridge } from "./fixture";

let bridge: FakeBridge;
let field: HTMLInputElement;

beforeEach(async () => {
  bridge = installPage("settings", {
    get_settings: { language: "zh-CN", shortcuts: { toggle_overlay: "Ctrl+Shift+S", toggle_lock: "Ctrl+Shift+L" } },
  });
  vi.resetModules();
  const general = await import("../../src/settings/general");
  general.initGeneralTab();
  await settle();
  field = $("shortcut-toggle-overlay") as HTMLInputElement;
  field.focus();
  bridge.calls.length = 0;
});

/** A key-down in the field as the browser sends it; answers whether the page took the key. */
function keydown(key: string, mods = ""): boolean {
  const e = new KeyboardEvent("keydown", {
    key,
    ctrlKey: mods.includes("c"),
    altKey: mods.includes("a"),
    shiftKey: mods.includes("s"),
    metaKey: mods.includes("m"),
    bubbles: true,
    cancelable: true,
  });
  field.dispatchEvent(e);
  return e.defaultPrevented;
}

describe("the shortcut recorder", () => {
  it.each([
    ["Shift", "s"],
    ["S", "s"],
    ["+", "s"],
    ["!", "s"],
    ["Tab", ""],
    ["Tab", "s"],
    ["s", ""],
    ["F", "s"],
  ])("leaves %j with %j to the field: nothing is recorded or saved", async (key, mods) => {
    expect(keydown(key, mods)).toBe(false);
    await settle();
    expect(field.value).toBe("Ctrl+Shift+S");
    expect(bridge.callsOf("save_shortcuts")).toEqual([]);
  });

  it("releases the program's shortcuts while a field records and takes them back when it is left", async () => {
    field.blur();
    await settle();
    expect(bridge.callsOf("set_shortcut_recording")).toEqual([{ recording: false }]);
    field.focus();
    await settle();
    expect(bridge.callsOf("set_shortcut_recording")).toEqual([{ recording: false }, { recording: true }]);
  });

  it("takes the program's shortcuts back when the page starts, as after a reload that lost a field's blur", async () => {
    bridge = installPage("settings", { get_settings: { language: "zh-CN" } });
    vi.resetModules();
    (await import("../../src/settings/general")).initGeneralTab();
    await settle();
    expect(bridge.callsOf("set_shortcut_recording")).toEqual([{ recording: false }]);
  });

  // The native side decides what may be a global shortcut and says why it refuses one.
  it.each([
    ["s", "cs", "Ctrl+Shift+S"],
    ["k", "as", "Alt+Shift+K"],
    ["Tab", "m", "Super+Tab"],
    ["F5", "c", "Ctrl+F5"],
    ["F5", "", "F5"],
    ["F24", "s", "Shift+F24"],
    ["a", "c", "Ctrl+A"],
  ])("records %j with %j as %s and saves it", async (key, mods, text) => {
    expect(keydown(key, mods)).toBe(true);
    await settle();
    expect(field.value).toBe(text);
    expect(bridge.callsOf("save_shortcuts")).toEqual([{ toggleOverlay: text, toggleLock: "Ctrl+Shift+L" }]);
  });

  it("lets a shortcut be typed by hand with Shift for the capitals and the plus signs", async () => {
    field.value = "";
    for (const ch of "Ctrl+Shift+S") {
      const shifted = ch === "+" || (ch >= "A" && ch <= "Z");
      if (!keydown(ch, shifted ? "s" : "")) field.value += ch;
    }
    expect(bridge.callsOf("save_shortcuts")).toEqual([]);
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(bridge.callsOf("save_shortcuts")).toEqual([{ toggleOverlay: "Ctrl+Shift+S", toggleLock: "Ctrl+Shift+L" }]);
  });

  it("leaves the field on Escape, with or without Shift, without closing the panel or saving", async () => {
    for (const mods of ["", "s"]) {
      field.focus();
      let reached = false;
      const onDocument = () => (reached = true);
      document.addEventListener("keydown", onDocument);
      keydown("Escape", mods);
      document.removeEventListener("keydown", onDocument);
      expect(reached).toBe(false);
      expect(document.activeElement).not.toBe(field);
    }
    await settle();
    expect(bridge.callsOf("save_shortcuts")).toEqual([]);
  });
});
