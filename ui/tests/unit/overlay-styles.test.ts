import { beforeEach, describe, expect, it } from "vitest";
import { $, Fail, freshModules, installPage } from "./fixture";

type Modules = Awaited<ReturnType<typeof freshModules>>;
let m: Modules;

beforeEach(async () => {
  installPage("overlay");
  m = await freshModules();
});

describe("glass opacity arithmetic", () => {
  it.each([
    [20, [0.2, 0.36, 0.08, 0.15, 0.07, 0.13]],
    [5, [0.08, 0.24, 0.03, 0.06, 0.03, 0.05]],
    [42, [0.42, 0.58, 0.16, 0.32, 0.14, 0.28]],
    [80, [0.8, 0.96, 0.16, 0.32, 0.14, 0.28]],
    [150, [1, 1, 0.16, 0.32, 0.14, 0.28]],
  ])("bg_opacity %d", (bg, expected) => {
    const a = m.styles.glassAlphas(bg)!;
    const got = [a.glass, a.glassHover, a.border, a.borderHover, a.inset, a.shadow];
    got.forEach((value, i) => expect(value).toBeCloseTo(expected[i], 10));
  });

  it.each([0, -3])("bg_opacity %d leaves the style sheet's glass", (bg) => {
    expect(m.styles.glassAlphas(bg)).toBeNull();
  });
});

describe("line sizes and colours", () => {
  it.each([
    [24, 24, 16],
    [16, 16, 10],
    [40, 40, 26],
    [0, 24, 16],
    [undefined, 24, 16],
  ])("font_size %s gives %dpx and %dpx", (font, translated, source) => {
    expect(m.styles.lineSizes(font)).toEqual({ translated, source });
  });

  it.each([
    ["#f1c40f", "rgba(241,196,15,0.72)"],
    [" #FFFFFF ", "rgba(255,255,255,0.72)"],
    ["#fff", "#fff"],
    ["red", "red"],
    ["rgb(1,2,3)", "rgb(1,2,3)"],
    ["#12345g", "#12345g"],
  ])("hexToRgba(%j, 0.72) is %s", (colour, expected) => {
    expect(m.styles.hexToRgba(colour, 0.72)).toBe(expected);
  });
});

describe("applyOverlayStyles", () => {
  const vars = () => {
    const s = $("subtitle-preview").style;
    return ["--overlay-glass", "--overlay-border", "--shadow-overlay", "--subtitle-tr-size", "--subtitle-src-size",
      "--subtitle-translated-color", "--subtitle-source-color"].map((n) => s.getPropertyValue(n));
  };

  it("writes the variables from the saved style and the cursor from the lock", async () => {
    const fake = installPage("overlay", {
      get_subtitle_style: { font_size: 16, font_color: "#f1c40f", bg_opacity: 20 },
      get_window_locked: true,
    });
    await m.styles.applyOverlayStyles();
    expect(vars()).toEqual([
      "rgba(18,20,36,0.2)", "rgba(255,255,255,0.08)", "0 12px 40px rgba(0,0,0,0.13)",
      "16px", "10px", "#f1c40f", "rgba(241,196,15,0.72)",
    ]);
    expect($("subtitle-preview").style.cursor).toBe("default");
    expect($("subtitle-preview").classList.contains("overlay-mode")).toBe(true);
    expect(document.body.style.background).toBe("transparent");
    expect(fake.callsOf("frontend_log")[0].message).toBe(
      "[applyOverlayStyles] font_size=16 color=#f1c40f bg_opacity=20 show_source=undefined show_translated=undefined" +
        " hide_delay=undefined multi_line=undefined/undefined locked=true",
    );

    fake.answers.get_subtitle_style = { bg_opacity: 0, font_color: "" };
    fake.answers.get_window_locked = false;
    await m.styles.applyOverlayStyles();
    expect(vars()).toEqual(["", "", "", "24px", "16px", "#ffffff", "rgba(255,255,255,0.72)"]);
    expect($("subtitle-preview").style.cursor).toBe("move");
  });

  it("keeps the variables and logs when the style cannot be read", async () => {
    const fake = installPage("overlay", { get_subtitle_style: { bg_opacity: 50 }, get_window_locked: false });
    await m.styles.applyOverlayStyles();
    fake.answers.get_subtitle_style = new Fail("settings locked");
    await m.styles.applyOverlayStyles();
    expect($("subtitle-preview").style.getPropertyValue("--overlay-glass")).toBe("rgba(18,20,36,0.5)");
    expect(fake.callsOf("frontend_log").at(-1)!.message).toBe("[applyOverlayStyles] refinement failed: settings locked");
  });
});
