// The page's update flow against the fake bridge: what each check shows, stores, raises and calls.
import { beforeEach, describe, expect, it } from "vitest";
import { Fail, installPage, settle, type Answer, type FakeBridge } from "./fixture";

const REGULAR = { version: "0.5.0", currentVersion: "0.4.53", body: "notes", rawJson: { version: "0.5.0" } };
const FORCED = { ...REGULAR, rawJson: { version: "0.5.0", force: true } };

async function load(answers: Record<string, Answer>) {
  const bridge = installPage("overlay", answers);
  const { vi } = await import("vitest");
  vi.resetModules();
  const flow = await import("../../src/updater/flow");
  return { bridge, flow };
}

function sequence(bridge: FakeBridge): string[] {
  return bridge.calls
    .filter((c) => c.cmd !== "get_settings")
    .map((c) => (c.cmd === "plugin:dialog|message" ? `dialog:${c.args.kind}:${c.args.buttons}` : c.cmd));
}

describe("update flow", () => {
  let events: unknown[];
  beforeEach(() => {
    events = [];
    window.addEventListener("tessivane:update-available", (e) => events.push((e as CustomEvent).detail));
  });

  it("a manual check with nothing newer says so", async () => {
    const { bridge, flow } = await load({ "plugin:updater|check": null });
    await flow.checkForUpdates({ manual: true });
    expect(sequence(bridge)).toEqual(["plugin:updater|check", "dialog:info:Ok"]);
    expect(flow.pendingUpdate()).toBeNull();
  });

  it.each([
    ["auto update missing", {}, true],
    ["auto update on", { auto_update: true }, true],
    ["auto update off", { auto_update: false }, false],
  ])("a regular update at start with %s shows no dialog", async (_name, settings, announced) => {
    const { bridge, flow } = await load({ get_settings: settings, "plugin:updater|check": REGULAR });
    await flow.startupUpdateCheck();
    expect(sequence(bridge)).toEqual(["plugin:updater|check"]);
    expect(events).toEqual(announced ? [{ version: "0.5.0" }] : []);
    expect(flow.pendingUpdate()?.version ?? null).toBe(announced ? "0.5.0" : null);
  });

  it("a forced update at start asks even with auto update off, and Quit exits", async () => {
    const { bridge, flow } = await load({
      get_settings: { auto_update: false },
      "plugin:updater|check": FORCED,
      "plugin:dialog|message": false,
    });
    await flow.startupUpdateCheck();
    expect(sequence(bridge)).toEqual(["plugin:updater|check", "dialog:warning:OkCancel", "exit_app"]);
    const asked = bridge.callsOf("plugin:dialog|message")[0];
    expect(asked.okLabel).toBeTruthy();
    expect(asked.cancelLabel).toBeTruthy();
    expect(events).toEqual([]);
  });

  it("a failed exit_app falls back to the process exit", async () => {
    const { bridge, flow } = await load({ "plugin:updater|check": FORCED, "plugin:dialog|message": false, exit_app: new Fail("no") });
    await flow.startupUpdateCheck();
    expect(bridge.callsOf("plugin:process|exit")).toEqual([{ code: 0 }]);
  });

  it("a forced install logs, flushes, installs, tells, flushes again and restarts", async () => {
    const { bridge, flow } = await load({ "plugin:updater|check": FORCED, "plugin:dialog|message": true, flush_usage: new Fail("slow") });
    await flow.startupUpdateCheck();
    expect(sequence(bridge)).toEqual([
      "plugin:updater|check",
      "dialog:warning:OkCancel",
      "frontend_log",
      "flush_usage",
      "plugin:updater|download_and_install",
      "dialog:info:Ok",
      "flush_usage",
      "plugin:process|restart",
    ]);
    expect(bridge.callsOf("frontend_log")[0].message).toBe(
      "[updater] update install started (v0.5.0, forced=true), app will exit for update package",
    );
    expect(typeof bridge.callsOf("plugin:updater|download_and_install")[0].channel).toBe("string");
    expect(bridge.callsOf("plugin:updater|download_and_install")[0].version).toBe("0.5.0");
  });

  const FAILED_INSTALL = ["plugin:updater|check", "dialog:warning:OkCancel", "frontend_log", "flush_usage", "plugin:updater|download_and_install", "dialog:error:OkCancel"];
  it.each([
    ["retried until it installs", [true, true, true], [...FAILED_INSTALL, "frontend_log", "flush_usage", "plugin:updater|download_and_install", "dialog:info:Ok", "flush_usage", "plugin:process|restart"]],
    ["left for later", [true, false], FAILED_INSTALL],
  ])("a forced update whose install fails shows why and is %s", async (_name, buttons, expected) => {
    let installs = 0;
    const { bridge, flow } = await load({
      "plugin:updater|check": FORCED,
      "plugin:dialog|message": () => buttons.shift(),
      "plugin:updater|download_and_install": () => (++installs === 1 ? new Fail("signature verification failed") : null),
    });
    await flow.startupUpdateCheck();
    expect(sequence(bridge)).toEqual(expected);
    const failure = bridge.callsOf("plugin:dialog|message")[1];
    expect(failure.title).toBe("更新失败");
    expect(failure.message).toBe("Tessivane v0.5.0 未能安装，当前版本保持不变。\n\n原因：signature verification failed");
    expect(failure.okLabel).toBeTruthy();
    expect(failure.cancelLabel).toBeTruthy();
    expect(bridge.callsOf("plugin:updater|download_and_install").every((a) => a.version === "0.5.0")).toBe(true);
    expect(bridge.callsOf("exit_app")).toEqual([]);
  });

  it("a regular install from a manual check tells and does not restart", async () => {
    const { bridge, flow } = await load({ "plugin:updater|check": REGULAR, "plugin:dialog|message": true });
    await flow.checkForUpdates({ manual: true });
    expect(sequence(bridge)).toEqual([
      "plugin:updater|check",
      "dialog:info:OkCancel",
      "frontend_log",
      "flush_usage",
      "plugin:updater|download_and_install",
      "dialog:info:Ok",
    ]);
    expect(events).toEqual([{ version: "0.5.0" }]);
  });

  it("force as the text \"true\" is a regular update", async () => {
    const { bridge, flow } = await load({ "plugin:updater|check": { ...REGULAR, rawJson: { force: "true" } } });
    await flow.startupUpdateCheck();
    expect(sequence(bridge)).toEqual(["plugin:updater|check"]);
    expect(events).toEqual([{ version: "0.5.0" }]);
  });

  it("a failed check shows the error only when the user asked", async () => {
    const answers = { "plugin:updater|check": new Fail("update feed answered 500 Internal Server Error") };
    const quiet = await load(answers);
    await quiet.flow.startupUpdateCheck();
    expect(sequence(quiet.bridge)).toEqual(["plugin:updater|check"]);
    const manual = await load(answers);
    await manual.flow.checkForUpdates({ manual: true });
    await settle();
    expect(sequence(manual.bridge)).toEqual(["plugin:updater|check", "dialog:error:Ok"]);
    const failed = manual.bridge.callsOf("plugin:dialog|message")[0];
    expect(failed.title).toBe("检查更新失败");
    expect(failed.message).toBe("无法检查是否有新版本。\n\n原因：update feed answered 500 Internal Server Error");
  });

  it("a failed install after a good check is told as a failed install, not a failed check", async () => {
    const refusal = "update package refused: its signature is for version 0.4.0, the feed offers 0.5.0";
    const { bridge, flow } = await load({
      "plugin:updater|check": REGULAR,
      "plugin:dialog|message": true,
      "plugin:updater|download_and_install": new Fail(refusal),
    });
    await flow.checkForUpdates({ manual: true });
    await settle();
    expect(sequence(bridge)).toEqual([
      "plugin:updater|check",
      "dialog:info:OkCancel",
      "frontend_log",
      "flush_usage",
      "plugin:updater|download_and_install",
      "dialog:error:Ok",
    ]);
    const dialogs = bridge.callsOf("plugin:dialog|message");
    expect(dialogs.map((d) => d.title)).toEqual(["发现新版本", "更新失败"]);
    expect(dialogs[1].message).toBe(`Tessivane v0.5.0 未能安装，当前版本保持不变。\n\n原因：${refusal}`);
  });
});
