import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { $, Fail, freshModules, installPage, settle, type Answer, type FakeBridge } from "./fixture";

type Modules = Awaited<ReturnType<typeof freshModules>>;
let m: Modules;
let fake: FakeBridge;

async function startOverlay(answers: Record<string, Answer> = {}) {
  fake = installPage("overlay", { get_subtitle_style: { hide_delay_ms: 2500 }, get_window_locked: false, ...answers });
  await m.view.initOverlayView();
  await settle();
}

const mouseDown = (el: Element) => el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
const banner = () => [
  [...$("usage-blocked").classList].sort().join(" "),
  $("usage-blocked").style.display,
  $("usage-blocked-text").textContent,
];

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  installPage("overlay");
  m = await freshModules();
});

afterEach(() => vi.useRealTimers());

describe("lock and dragging", () => {
  it("starts at the saved lock and toggles it through set_window_locked", async () => {
    await startOverlay({ get_window_locked: true });
    expect([$("lock-btn").textContent, $("lock-btn").title]).toEqual(["解锁", "解锁"]);
    expect($("subtitle-preview").classList.contains("is-locked")).toBe(true);

    fake.answers.get_window_locked = false;
    $("lock-btn").click();
    await settle();
    expect(fake.callsOf("set_window_locked")).toEqual([{ locked: false }]);
    expect($("lock-btn").textContent).toBe("锁定");
    expect($("subtitle-preview").classList.contains("is-locked")).toBe(false);
    expect($("subtitle-preview").style.cursor).toBe("move");
  });

  it("changes nothing when saving the lock fails", async () => {
    await startOverlay({ set_window_locked: new Fail("no window") });
    $("lock-btn").click();
    await settle();
    expect([$("lock-btn").textContent, $("subtitle-preview").classList.contains("is-locked")]).toEqual(["锁定", false]);
  });

  it("drags from the pane only while unlocked and never from a control or the banner", async () => {
    await startOverlay();
    for (const id of ["lock-btn", "close-btn", "usage-blocked", "usage-blocked-action"]) mouseDown($(id));
    expect(fake.callsOf("start_dragging")).toHaveLength(0);
    mouseDown($("subtitle-source"));
    expect(fake.callsOf("start_dragging")).toHaveLength(1);
    fake.emit("lock-changed", true);
    mouseDown($("subtitle-preview"));
    expect(fake.callsOf("start_dragging")).toHaveLength(1);
    expect($("subtitle-preview").classList.contains("is-locked")).toBe(true);
  });

  it("opens the settings and exits from its controls", async () => {
    await startOverlay();
    $("settings-btn").click();
    $("close-btn").click();
    expect([fake.callsOf("open_settings_panel").length, fake.callsOf("exit_app").length]).toEqual([1, 1]);
  });
});

describe("status banner", () => {
  it("shows each kind with its text, look and action", async () => {
    await startOverlay();
    fake.emit("usage-error", { kind: "something_else" });
    expect($("usage-blocked").style.display).toBe("none");

    fake.emit("usage-error", { kind: "auth_expired" });
    expect(banner()).toEqual(["is-error is-visible usage-banner usage-blocked", "flex", "登录已过期"]);
    expect($("usage-blocked-action").textContent).toBe("重新登录");
    $("usage-blocked-action").click();
    expect(fake.callsOf("open_settings_panel")).toHaveLength(1);

    fake.emit("backend-restart-failed", null);
    expect(banner()[2]).toBe("后端故障");
    $("usage-blocked-action").click();
    const counts = ["open_settings_panel", "plugin:process|restart", "exit_app"].map((c) => fake.callsOf(c).length);
    expect(counts).toEqual([1, 1, 0]);

    fake.emit("asr-connection", { state: "reconnecting" });
    expect(banner()).toEqual(["is-visible is-warning usage-banner usage-blocked", "flex", "重连中…"]);
    expect($("usage-blocked-action").style.display).toBe("none");
    expect(fake.callsOf("frontend_log").map((a) => a.message)).toContain("[usage-capsule] blocked show kind=reconnecting");
  });

  it("asr-connection ok hides only the reconnecting banner, after 250 ms", async () => {
    await startOverlay();
    vi.useFakeTimers();
    fake.emit("usage-error", { kind: "auth_expired" });
    fake.emit("asr-connection", { state: "ok" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(banner()[0]).toContain("is-visible");

    fake.emit("asr-connection", { state: "reconnecting" });
    fake.emit("asr-connection", { state: "ok" });
    expect($("usage-blocked").classList.contains("is-visible")).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect($("usage-blocked").style.display).toBe("flex");
    await vi.advanceTimersByTimeAsync(100);
    expect($("usage-blocked").style.display).toBe("none");
    expect(fake.callsOf("frontend_log").map((a) => a.message)).toContain("[usage-capsule] blocked hide");
  });

  it("is redrawn in the new language, and the lock button keeps its state", async () => {
    await startOverlay();
    fake.emit("asr-connection", { state: "reconnecting" });
    m.i18n.setUiLanguage("en");
    expect(banner()[2]).toBe("Reconnecting…");
    expect($("lock-btn").textContent).toBe("Lock");
    expect($("subtitle-empty-state").textContent).toBe("Start playing video to see subtitles");
  });
});

describe("style preview", () => {
  it("shows the preview only while nothing is visible and hides it after the delay", async () => {
    await startOverlay();
    vi.useFakeTimers();
    fake.emit("subtitle", { source: "s", translated: "live", is_final: true, utterance_id: "u" });
    fake.emit("style-changed", null);
    await vi.advanceTimersByTimeAsync(0);
    expect($("subtitle-translated").textContent).toBe("live");

    fake.emit("hide-subtitle", null);
    fake.emit("style-changed", null);
    await vi.advanceTimersByTimeAsync(0);
    expect([$("subtitle-translated").textContent, $("subtitle-translated").style.opacity]).toEqual(["Preview 预览", "1"]);
    expect($("subtitle-preview").classList.contains("has-subtitle")).toBe(true);
    expect(fake.callsOf("frontend_log").map((a) => a.message)).toContain("[overlay] style-changed received, re-applying styles");

    await vi.advanceTimersByTimeAsync(2499);
    expect($("subtitle-translated").style.opacity).toBe("1");
    await vi.advanceTimersByTimeAsync(1);
    expect($("subtitle-translated").style.opacity).toBe("0");
    expect($("subtitle-preview").classList.contains("is-auto-hidden")).toBe(true);
  });

  it.each([0, 4294967295])("with hide delay %d the preview stays", async (delay) => {
    await startOverlay({ get_subtitle_style: { hide_delay_ms: delay } });
    vi.useFakeTimers();
    fake.emit("hide-subtitle", null);
    fake.emit("style-changed", null);
    await vi.advanceTimersByTimeAsync(60000);
    expect($("subtitle-translated").style.opacity).toBe("1");
  });

  it("shows the preview in the source line when only the source is displayed", async () => {
    await startOverlay({ get_subtitle_style: { show_translated: false } });
    fake.emit("hide-subtitle", null);
    fake.emit("style-changed", null);
    await settle();
    expect([$("subtitle-source").textContent, $("subtitle-translated").style.display]).toEqual(["Preview 预览", "none"]);
  });
});

describe("listener failures", () => {
  it("sets LISTEN-ERR when the subtitle listener cannot be registered", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake = installPage("overlay", { get_subtitle_style: {}, get_window_locked: false });
    fake.failListen.subtitle = "bridge gone";
    await m.view.initOverlayView();
    await settle();
    expect(document.title).toBe("LISTEN-ERR-bridge gone");
  });
});
