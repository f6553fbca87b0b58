import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { $, Fail, freshModules, installPage, pageMarkup, settle, type FakeBridge } from "./fixture";

type Modules = Awaited<ReturnType<typeof freshModules>>;
let m: Modules;

beforeEach(async () => {
  installPage("overlay");
  m = await freshModules();
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("mapApiError and errorText", () => {
  it.each([
    ["HTTP 401 Unauthorized", "未登录，请重新登录"],
    ["not authenticated", "未登录，请重新登录"],
    ["network error: connection refused", "网络错误，请检查网络连接"],
    ["Server Error: 502", "服务器错误，请稍后再试"],
    ["parse error: unexpected token", "网络错误，请检查网络连接"],
    ["network error: server error 500", "网络错误，请检查网络连接"],
    [new Error("unauthorized"), "未登录，请重新登录"],
    [{ message: "server error: 503" }, "服务器错误，请稍后再试"],
  ])("%j gives %s", (error, phrase) => {
    expect(m.helpers.mapApiError(error)).toBe(phrase);
  });

  it.each([
    ["plain text", "plain text"],
    [new Error("boom"), "boom"],
    [{ message: 42 }, "42"],
    [{ message: null }, "[object Object]"],
    [17, "17"],
  ])("errorText of %j is %j", (error, text) => {
    expect(m.helpers.errorText(error)).toBe(text);
  });
});

describe("escapeHtml, showFormMessage, setButtonBusy", () => {
  // No view of the page builds markup from text (they all set textContent), so nothing calls
  // escapeHtml today; it stays as one of the helpers every view may use, for the first that does.
  it("escapes markup characters but keeps quotes", () => {
    expect(m.helpers.escapeHtml(`<b a="x">&'</b>`)).toBe(`&lt;b a="x"&gt;&amp;'&lt;/b&gt;`);
  });

  it("writes a form message with its kind, and nothing without an element", () => {
    const el = document.createElement("p");
    el.className = "form-msg error stale";
    m.helpers.showFormMessage(el, "Saved", "success");
    expect([el.textContent, el.className]).toEqual(["Saved", "form-msg success"]);
    m.helpers.showFormMessage(el, "plain");
    expect(el.className).toBe("form-msg");
    expect(() => m.helpers.showFormMessage(null, "x")).not.toThrow();
  });

  it("marks a button busy and restores its text", () => {
    const button = document.createElement("button");
    button.textContent = "Save";
    expect(m.helpers.setButtonBusy(button, true)).toBe("Save");
    expect([button.textContent, button.getAttribute("aria-busy"), button.getAttribute("disabled")]).toEqual(["...", "true", "true"]);
    expect(m.helpers.setButtonBusy(button, false)).toBe("Save");
    expect([button.textContent, button.hasAttribute("aria-busy"), button.hasAttribute("disabled")]).toEqual(["Save", false, false]);
    expect(button.dataset.originalText).toBeUndefined();
    m.helpers.setButtonBusy(button, true);
    expect(m.helpers.setButtonBusy(button, false, "Done")).toBe("Done");
    expect(button.textContent).toBe("Done");
  });
});

describe("theme", () => {
  const prefersLight = (light: boolean) => {
    window.matchMedia = ((q: string) => ({ matches: light && q === "(prefers-color-scheme: light)" })) as never;
  };

  it.each([
    [{ theme: "light" }, false, "light", "light"],
    [{ theme: "dark" }, true, "dark", "dark"],
    [{ theme: "auto" }, true, "auto", "light"],
    [{ theme: "auto" }, false, "auto", "dark"],
    [{ theme: "sepia" }, true, "auto", "light"],
    [{}, false, "auto", "dark"],
    [new Fail("locked"), false, "auto", "dark"],
  ])("saved %j (system light %s) applies %s as %s", async (settings, light, choice, resolved) => {
    prefersLight(light);
    installPage("overlay", { get_settings: settings });
    expect(await m.theme.loadTheme()).toBe(choice);
    expect(document.documentElement.getAttribute("data-theme")).toBe(resolved);
  });

  it("resolves auto to dark when media queries are unavailable", () => {
    window.matchMedia = undefined as never;
    m.theme.applyTheme("auto");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });
});

describe("startStatusPolling", () => {
  const rows = (prefix = "") =>
    ["ipc-status", "python-status", "audio-status", "asr-status"].map((id) => [$(prefix + id).textContent, $(prefix + id).className]);
  let fake: FakeBridge;

  function addTiles(prefix: string) {
    const html = ["ipc", "python", "audio", "asr"]
      .map((row) => `<span id="${prefix}${row}-status" class="status-value"></span><span id="${prefix}${row}-dot"></span>`)
      .join("");
    $("settings-panel").insertAdjacentHTML("beforeend", html);
  }

  it.each([
    [true, true, ["已连接", "status-value connected"], ["运行中", "status-value connected"]],
    [false, false, ["连接中...", "status-value warning"], ["已停止", "status-value error"]],
    [new Fail("x"), new Fail("y"), ["未知", "status-value"], ["未知", "status-value"]],
  ])("ipc %j and backend %j", async (ipc, backend, ipcRow, backendRow) => {
    // Audio capture is supported on this platform: its tile never reads "Windows only".
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    installPage("settings", { get_ipc_connected: ipc, get_backend_running: backend });
    m.status.startStatusPolling();
    expect(rows()).toEqual([
      ["连接中...", "status-value warning"],
      ["连接中...", "status-value warning"],
      ["连接中...", "status-value"],
      ["连接中...", "status-value"],
    ]);
    await settle();
    expect(rows()).toEqual([ipcRow, backendRow, ["未知", "status-value"], ["未知", "status-value"]]);
  });

  it("writes the dots of prefixed tiles", async () => {
    fake = installPage("settings", { get_ipc_connected: true, get_backend_running: false });
    addTiles("s-");
    m.status.startStatusPolling("s-");
    await settle();
    expect(["ipc", "python", "audio"].map((r) => $(`s-${r}-dot`).className)).toEqual([
      "status-dot connected pulse",
      "status-dot error",
      "status-dot",
    ]);
  });

  it("runs one timer per prefix, stopped and restarted by the panel events", async () => {
    vi.useFakeTimers();
    fake = installPage("settings", { get_ipc_connected: true, get_backend_running: true });
    $("settings-tab-support").classList.add("active");
    const polls = () => fake.callsOf("get_ipc_connected").length;
    m.status.startStatusPolling("s-");
    m.status.startStatusPolling("s-");
    await settle();
    expect(polls()).toBe(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(3);

    $("settings-panel").dispatchEvent(new CustomEvent("settingsClosed"));
    await vi.advanceTimersByTimeAsync(15000);
    expect(polls()).toBe(3);

    $("settings-panel").dispatchEvent(new CustomEvent("settingsOpened"));
    $("settings-panel").dispatchEvent(new CustomEvent("settingsOpened"));
    await settle();
    expect(polls()).toBe(4);
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(5);
  });

  it("polls only while its tiles' tab is shown", async () => {
    vi.useFakeTimers();
    fake = installPage("settings", { get_ipc_connected: true, get_backend_running: true });
    const support = $("settings-tab-support");
    support.classList.remove("active");
    const polls = () => fake.callsOf("get_ipc_connected").length;
    m.status.startStatusPolling("s-");
    await settle();
    expect(polls()).toBe(1);
    await vi.advanceTimersByTimeAsync(20000);
    expect(polls()).toBe(1);

    support.classList.add("active");
    $("settings-panel").dispatchEvent(new CustomEvent("tabchanged"));
    await settle();
    expect(polls()).toBe(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(3);
    support.classList.remove("active");
    $("settings-panel").dispatchEvent(new CustomEvent("tabchanged"));
    await vi.advanceTimersByTimeAsync(20000);
    expect(polls()).toBe(3);
  });
});

describe("startPage", () => {
  it.each([
    ["overlay", true, false],
    ["settings", false, true],
  ])("brings up the view of the %s window", async (label, overlay, panel) => {
    installPage(label, { get_subtitle_style: {}, get_window_locked: false });
    await m.start.startPage();
    if (!overlay) expect($("app").style.display).toBe("none");
    expect($("subtitle-preview").classList.contains("overlay-mode")).toBe(overlay);
    expect(document.getElementById("settings-panel")?.classList.contains("settings-mode") ?? false).toBe(panel);
    expect(document.title).not.toMatch(/ERR/);
  });

  it("gives the overlay window a page of the overlay's markup alone, the same as the whole page's", () => {
    const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");
    const own = parse(pageMarkup("overlay"));
    const whole = parse(pageMarkup());
    expect(Array.from(own.body.children).map((el) => el.id)).toEqual(["subtitle-preview"]);
    expect(own.querySelector("script")?.getAttribute("src")).toBe("/src/overlay/main.ts");
    expect(own.getElementById("subtitle-preview")?.outerHTML).toBe(whole.getElementById("subtitle-preview")?.outerHTML);
    expect(own.title).toBe(whole.title);
  });

  it.each([
    [{ completed: true }],
    [new Fail("no settings")],
  ])("another label with onboarding status %j goes on to the status view", async (status) => {
    const fake = installPage("main", { get_onboarding_status: status, get_ipc_connected: true });
    await m.start.startPage();
    await settle();
    expect($("ipc-status").textContent).toBe("已连接");
    $("open-settings-btn").click();
    expect(fake.callsOf("open_settings_panel")).toHaveLength(1);
  });

  it.each([
    ["overlay", false, ["hold", "ready, overlay set up"]],
    ["overlay", true, ["hold", "ready, overlay set up"]],
    ["settings", false, []],
  ])("the %s window's first show (start fails: %s) waits for: %j", async (label, fails, shows) => {
    const fake = installPage(label, { get_subtitle_style: {}, get_window_locked: false });
    if (fails) fake.failListen["style-changed"] = "listen refused";
    await m.start.startPage();
    expect([...new Set(fake.shows)]).toEqual(shows);
  });

  it("sets the JS-ERR title when the start of a view throws", async () => {
    const fake = installPage("overlay", { get_subtitle_style: {}, get_window_locked: false });
    fake.failListen["style-changed"] = "listen refused";
    await m.start.startPage();
    expect(document.title).toBe("JS-ERR-listen refused");
  });
});
