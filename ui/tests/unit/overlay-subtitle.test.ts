import { beforeEach, describe, expect, it, vi } from "vitest";
import { $, freshModules, installPage } from "./fixture";
import type { OverlayViewState } from "../../src/overlay/state";

type Modules = Awaited<ReturnType<typeof freshModules>>;
let m: Modules;

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  installPage("overlay");
  m = await freshModules();
  $("subtitle-preview").classList.add("overlay-mode");
});

type Step = unknown;
const HIDE = Symbol("hide");
const partial = (translated: string, id?: string, source = "src") => ({ source, translated, is_final: false, utterance_id: id });
const final = (translated: string, id?: string, source = "src") => ({ source, translated, is_final: true, utterance_id: id });
const delta = (d: string, id?: string) => ({ source: "", delta: d, is_final: false, utterance_id: id });

/** Runs the steps and returns, per step, which lines started their enter animation. */
function run(steps: Step[]): string[] {
  const entered: string[] = [];
  for (const step of steps) {
    if (step === HIDE) m.subtitle.hideSubtitles();
    else m.subtitle.handleSubtitleEvent({ event: "subtitle", payload: step });
    const lines = [["src", $("subtitle-source")], ["tr", $("subtitle-translated")]] as const;
    entered.push(lines.filter(([, el]) => el.classList.contains("line-enter")).map(([n]) => n).join("+"));
    for (const [, el] of lines) el.classList.remove("line-enter");
  }
  return entered;
}

const line = (id: string) => {
  const el = $(id);
  return [el.textContent, el.style.display, el.style.opacity];
};
const history = () => Array.from($("subtitle-history").children).map((c) => c.textContent);
const shown = () => $("subtitle-preview").classList.contains("has-subtitle");

describe("handleSubtitleEvent", () => {
  it.each<[string, Partial<OverlayViewState>, Step[], string, unknown[]]>([
    ["a shorter partial with the same id keeps the longer text", {},
      [partial("123456789", "u1"), partial("12345", "u1")], "translated", ["123456789", "block", "1"]],
    ["without an id the shorter partial replaces it", {},
      [partial("123456789"), partial("12345")], "translated", ["12345", "block", "1"]],
    ["deltas append, a repeated delta is not doubled", {},
      [delta("ab"), delta("cd"), delta("cd")], "translated", ["abcd", "block", "1"]],
    ["a final replaces the partial of its utterance", {},
      [partial("hel", "u1"), final(" hello ", "u1")], "translated", ["hello", "block", "1"]],
    ["a final without translation empties and hides the translated line", {},
      [partial("hel", "u1"), final("", "u1")], "translated", ["", "none", "1"]],
    ["a plain text payload is a final source line", {},
      ["just text"], "source", ["just text", "block", "1"]],
    ["a partial with a translation leaves the source line alone", {},
      [final("t0", undefined, "first"), partial("t1", "u2", "second")], "source", ["first", "block", "1"]],
    ["a partial without translation writes the source", {},
      [{ source: "live", is_final: false }], "source", ["live", "block", "1"]],
    ["an empty source hides the source line", {},
      [final("t", "u1", "  ")], "source", ["等待语音输入...", "none", ""]],
    ["show_translated off hides the translation of a line with source", { showTranslated: false },
      [final("t", "u1", "s")], "translated", ["", "none", ""]],
    ["show_translated off still shows a translation without source", { showTranslated: false },
      [final("t", "u1", "")], "translated", ["t", "block", "1"]],
    ["show_source off never shows the source line", { showSource: false },
      [final("t", "u1", "s")], "source", ["s", "none", "1"]],
    ["after hide-subtitle a partial brings back only the translated line", {},
      [final("t1", "u1", "s1"), HIDE, partial("t1 more", "u1", "s1 more")], "source", ["s1", "block", "0"]],
  ])("%s", (_name, settings, steps, which, expected) => {
    Object.assign(m.overlayState.state, settings);
    run(steps);
    expect(line(which === "source" ? "subtitle-source" : "subtitle-translated")).toEqual(expected);
  });

  it("a line rises in two held steps of 60 ms, and a new line restarts them", () => {
    vi.useFakeTimers();
    try {
      const el = $("subtitle-translated");
      const steps: (string | undefined)[] = [];
      const at = (ms: number) => {
        vi.advanceTimersByTime(ms);
        steps.push(el.dataset.rise);
      };
      run([final("one", "u1")]);
      steps.push(el.dataset.rise);
      at(59);
      at(1);
      at(50);
      run([final("two", "u2")]);
      steps.push(el.dataset.rise);
      at(60);
      at(60);
      at(1000);
      expect(steps).toEqual(["1", "1", "2", "2", "1", "2", undefined, undefined]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a new utterance empties the line and plays the enter animation once it has text", () => {
    const entered = run([partial("one", "u1"), final("one!", "u1"), partial("", "u2"), partial("two", "u2"), partial("two", "u2")]);
    expect(entered).toEqual(["tr", "src", "", "tr", ""]);
    expect(line("subtitle-translated")).toEqual(["two", "block", "1"]);
  });

  it("a final without an id animates each new text, and a repeated delivery changes nothing", () => {
    const payload = final("hello", undefined, "hola");
    expect(run([payload, payload])).toEqual(["src+tr", ""]);
    expect([line("subtitle-source"), line("subtitle-translated"), shown()]).toEqual([
      ["hola", "block", "1"], ["hello", "block", "1"], true,
    ]);
  });

  it("a repeated delivery writes no class or style: nothing has the painted region measured again", () => {
    const watch = new MutationObserver(() => {});
    watch.observe($("subtitle-preview"), { attributes: true, subtree: true, attributeFilter: ["class", "style"] });
    const payload = partial("hello", "u1", "hola");
    run([payload]);
    watch.takeRecords();
    m.subtitle.handleSubtitleEvent({ event: "subtitle", payload });
    expect(watch.takeRecords().map((r) => `${(r.target as HTMLElement).id} ${r.attributeName}`)).toEqual([]);
    watch.disconnect();
  });

  it("hide-subtitle fades both lines, keeps their texts and empties the history", () => {
    Object.assign(m.overlayState.state, { multiLineEnabled: true });
    run([final("t1", "u1", "s1"), HIDE]);
    expect([line("subtitle-source"), line("subtitle-translated")]).toEqual([["s1", "block", "0"], ["t1", "block", "0"]]);
    expect($("subtitle-preview").className).toBe("overlay-mode is-auto-hidden");
    expect(history()).toEqual([]);
    run([partial("t1 again", "u1", "")]);
    expect($("subtitle-preview").className).toBe("overlay-mode has-subtitle");
  });
});

describe("multi-line history", () => {
  it.each<[string, Step[], string[]]>([
    ["keeps the last three of four finals", [final("a", "1"), final("b", "2"), final("c", "3"), final("d", "4")], ["b", "c", "d"]],
    ["a final with a known id replaces its entry in place", [final("a", "1"), final("b", "2"), final("A!", "1")], ["A!", "b"]],
    ["partials do not enter it", [partial("x", "1"), final("y", "1"), partial("z", "2")], ["y"]],
    ["the source stands in for a missing translation", [final("", "1", " only source ")], ["only source"]],
    ["a repeated final without id enters twice", [final("same"), final("same")], ["same", "same"]],
    ["a repeated final with id enters once", [final("same", "9"), final("same", "9")], ["same"]],
  ])("%s", (_name, steps, expected) => {
    Object.assign(m.overlayState.state, { multiLineEnabled: true, multiLineCount: 3 });
    run(steps);
    expect(history()).toEqual(expected);
    expect(Array.from($("subtitle-history").children).map((c) => c.className)).toEqual(
      expected.map(() => "subtitle-line subtitle-history-line"),
    );
  });

  it.each([
    [25, 10],
    [-4, 1],
    [0, 3],
    [undefined, 3],
    [5, 5],
  ])("multi_line_count %s gives %d lines", async (count, expected) => {
    installPage("overlay", { get_subtitle_style: { multi_line_enabled: true, multi_line_count: count } });
    await m.view.refreshStyleState();
    expect(m.overlayState.state.multiLineCount).toBe(expected);
  });

  it("turning multi-line off empties the history; a shorter count drops the oldest", async () => {
    const fake = installPage("overlay", { get_subtitle_style: { multi_line_enabled: true, multi_line_count: 5 } });
    await m.view.refreshStyleState();
    run([final("a", "1"), final("b", "2"), final("c", "3")]);
    fake.answers.get_subtitle_style = { multi_line_enabled: true, multi_line_count: 2 };
    await m.view.refreshStyleState();
    expect(history()).toEqual(["b", "c"]);
    fake.answers.get_subtitle_style = { multi_line_enabled: false };
    await m.view.refreshStyleState();
    expect([m.overlayState.state.lineFifo, history()]).toEqual([[], []]);
  });
});
