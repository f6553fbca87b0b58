import { beforeAll, describe, expect, it } from "vitest";
import { installPage } from "./fixture";

let shortcut: typeof import("../../src/settings/shortcut");
let support: typeof import("../../src/settings/support");
let audio: typeof import("../../src/settings/audio");
let subtitle: typeof import("../../src/settings/subtitle");
let history: typeof import("../../src/settings/history");
let onboarding: typeof import("../../src/views/onboarding");

beforeAll(async () => {
  installPage("settings");
  shortcut = await import("../../src/settings/shortcut");
  support = await import("../../src/settings/support");
  audio = await import("../../src/settings/audio");
  subtitle = await import("../../src/settings/subtitle");
  history = await import("../../src/settings/history");
  onboarding = await import("../../src/views/onboarding");
});

const press = (key: string, mods = "") => ({
  key,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

describe("shortcutFromKeyEvent", () => {
  it.each([
    [press("Shift", "s"), undefined],
    [press("Control", "c"), undefined],
    [press("Alt", "a"), undefined],
    [press("Meta", "m"), undefined],
    [press("S", "cs"), "Ctrl+Shift+S"],
    [press("l", "cs"), "Ctrl+Shift+L"],
    [press("F5", "a"), "Alt+F5"],
    [press("F12", "c"), "Ctrl+F12"],
    [press(" ", "c"), "Ctrl+Space"],
    [press("ArrowUp", "ca"), "Ctrl+Alt+Up"],
    [press("!", "cs"), "Ctrl+Shift+!"],
    [press("k", "casm"), "Ctrl+Alt+Shift+Super+K"],
    [press("Escape", "c"), "Ctrl+Escape"],
  ])("%j gives %j", (e, text) => {
    expect(shortcut.shortcutFromKeyEvent(e)).toBe(text);
  });
});

describe("diagnosticKind", () => {
  it.each([
    ["ok", "ok"],
    ["warn", "warn"],
    ["skipped", "skipped"],
    ["error", "fail"],
    [undefined, "fail"],
    ["OK", "fail"],
  ])("%j is %s", (status, kind) => {
    expect(support.diagnosticKind(status)).toBe(kind);
  });
});

describe("levelPercent", () => {
  it.each([
    [0.375, 37.5],
    [1.7, 100],
    [0.0042, 0.42],
    [-0.5, 0],
    ["0.5", 0],
    [Number.NaN, 0],
  ])("%j draws %d%%", (level, percent) => {
    expect(audio.levelPercent(level)).toBeCloseTo(percent, 6);
  });
});

describe("subtitle helpers", () => {
  it.each([
    [true, true, "both"],
    [true, false, "source"],
    [false, true, "translated"],
    [false, false, "translated"],
    [undefined, true, "translated"],
  ])("show_source %j, show_translated %j read back as %s", (source, translated, mode) => {
    expect(subtitle.displayModeOf(source, translated)).toBe(mode);
  });

  it.each([
    [0, 0, "默认 (42%)"],
    [1, 8, "8%"],
    [7, 8, "8%"],
    [8, 8, "8%"],
    [60, 60, "60%"],
  ])("opacity %i sends %i and reads %s", (value, sent, label) => {
    expect(subtitle.liveOpacity(value)).toBe(sent);
    expect(subtitle.opacityLabel(value)).toBe(label);
  });

  it.each([
    ["2", 138],
    ["3", 174],
    ["4", 210],
    ["5", 246],
  ])("%s lines suggest %i px", (count, height) => {
    (document.getElementById("s-multi-line-count") as HTMLSelectElement).value = count;
    expect(subtitle.suggestedOverlayHeight()).toBe(height);
  });

  it.each([
    // font size, display mode, history lines, window height: the hint's height or none
    [24, "both", 0, 120, null],
    [30, "both", 0, 120, null],
    [40, "both", 0, 120, 154],
    [40, "both", 0, 154, null],
    [40, "translated", 0, 120, null],
    [40, "source", 0, 60, null],
    [24, "both", 3, 120, 184],
  ])("font %i, %s, %i history lines in a window %i px tall: hint %s", (font, mode, lines, height, needed) => {
    const value = (id: string, v: string) => ((document.getElementById(id) as HTMLInputElement).value = v);
    value("s-font-size", String(font));
    value("s-win-height", String(height));
    (document.getElementById("s-multi-line") as HTMLInputElement).checked = lines > 0;
    if (lines > 0) value("s-multi-line-count", String(lines));
    for (const radio of Array.from(document.querySelectorAll<HTMLInputElement>('input[name="s-display-mode"]')))
      radio.checked = radio.value === mode;
    subtitle.showFontHeightHint();
    const hint = document.getElementById("s-font-height-hint") as HTMLElement;
    expect(hint.hidden).toBe(needed === null);
    if (needed !== null) expect(hint.textContent).toContain(String(needed));
  });
});

describe("history helpers", () => {
  it.each([
    [0, 420, 100, [0, 8]],
    [800, 420, 100, [8, 18]],
    [0, 420, 31, [0, 8]],
    [2100, 420, 31, [24, 30]],
  ])("offset %i, height %i, %i rows draw %j", (top, height, count, range) => {
    expect(history.visibleRange(top, height, count)).toEqual(range);
  });

  it.each([
    ["json", "2026-12-14T23:30:00Z", "tessivane_history_2026-12-14.json"],
    ["srt", "2026-12-31T00:00:00+09:00", "tessivane_history_2026-12-30.srt"],
  ])("%s on %s is %s", (format, at, name) => {
    expect(history.exportFileName(format, new Date(at))).toBe(name);
  });

  it("keeps copy texts in UTF-8 through the attribute", () => {
    const row = history.renderHistoryRow({ id: 1, source_text: "src", translated_text: "字幕 ✓ 한국어" }, true);
    const copy = row.querySelector(".history-copy-btn")!;
    expect(history.decodeCopyText(copy)).toBe("字幕 ✓ 한국어");
    copy.setAttribute("data-copy-b64", "%%%");
    expect(history.decodeCopyText(copy)).toBe("");
    const sourceOnly = history.renderHistoryRow({ id: 2, source_text: "only source" }, false);
    expect(history.decodeCopyText(sourceOnly.querySelector(".history-copy-btn")!)).toBe("only source");
    expect(sourceOnly.querySelector(".history-delete-btn, .history-translated")).toBeNull();
    expect(history.renderHistoryRow({ id: 3 }, true).querySelector(".history-copy-btn")).toBeNull();
    expect(history.renderHistoryRow({ id: 3 }, true).querySelector(".history-meta")!.textContent).toBe("auto → zh-CN · ");
  });
});

describe("pickRegion", () => {
  const auto = { id: "auto" };
  it.each([
    [[auto, { id: "a", latency_ms: 80 }, { id: "b", latency_ms: 40 }], "auto", "b"],
    [[{ id: "a", latency_ms: 40 }, { id: "b", latency_ms: 40 }], "", "a"],
    [[auto, { id: "a" }, { id: "b", latency_ms: "5" }], "auto", "a"],
    [[auto], "auto", "auto"],
    [[], "auto", "auto"],
    [[{ id: "a", latency_ms: 10 }], "jp", "jp"],
  ])("%j with %j picks %s", (regions, chosen, picked) => {
    expect(onboarding.pickRegion(regions, chosen)).toBe(picked);
  });
});
