import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { $, Fail, installPage, settle, type FakeBridge } from "./fixture";

const TOKEN = "eyJhbGciOi.eyJzdWIi.c2ln";
let bridge: FakeBridge;
let account: typeof import("../../src/settings/account");

// A command answer that waits until the test settles it.
function pending() {
  let settle!: (v: unknown) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    settle = res;
    fail = rej;
  });
  return { promise, settle, fail };
}

beforeEach(async () => {
  bridge = installPage("settings", { get_auth_token: "" });
  vi.resetModules();
  account = await import("../../src/settings/account");
  await account.initAccountTab();
  await settle();
});

afterEach(() => vi.restoreAllMocks());

describe("the sign-in button", () => {
  it("is busy from the click until the command answers, and a second press starts a new sign-in", async () => {
    const runs = [pending(), pending()];
    let n = 0;
    bridge.answers.start_desktop_login = () => runs[n++].promise;
    const button = $("account-login-btn");
    const label = button.textContent;

    button.click();
    await settle();
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.textContent).toBe("...");
    expect(button.hasAttribute("disabled")).toBe(false);

    button.click();
    await settle();
    expect(bridge.callsOf("start_desktop_login")).toHaveLength(2);

    // The first sign-in, stopped by the second, answers late: the button stays busy.
    runs[0].fail("login timed out");
    await settle();
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect($("account-msg").textContent).toBe("");

    bridge.answers.get_auth_token = TOKEN;
    runs[1].settle({ email: "user@example.invalid" });
    await settle();
    expect(button.hasAttribute("aria-busy")).toBe(false);
    expect(button.textContent).toBe(label);
    expect($("account-msg").textContent).toBe("成功");
  });

  it("shows the failure of the sign-in it waited for", async () => {
    bridge.answers.start_desktop_login = new Fail("failed to open browser: xdg-open exited with status 3");
    const button = $("account-login-btn");
    button.click();
    await settle();
    expect(button.hasAttribute("aria-busy")).toBe(false);
    expect($("account-msg").textContent).toBe("错误: failed to open browser: xdg-open exited with status 3");
  });
});

describe("a waiting sign-in", () => {
  const URL = "https://signin.invalid/desktop-auth?redirect_uri=http%3A%2F%2Flocalhost%3A18765%2Fcallback&state=S&auto=1";

  it("says that it waits for the browser, offers its address and can be cancelled", async () => {
    const run = pending();
    bridge.answers.start_desktop_login = () => run.promise;
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const button = $("account-login-btn");
    const label = button.textContent;
    button.click();
    await settle();
    bridge.emit("desktop-login-waiting", { browser_opened: true, url: URL });
    await settle();

    const box = $("account-login-waiting");
    expect(box.hidden).toBe(false);
    expect($("account-login-waiting-text").textContent).toBe(
      "正在等待你在浏览器中完成登录。如果没有打开浏览器窗口，请在浏览器中打开以下地址：",
    );
    expect(($("account-login-url") as HTMLInputElement).value).toBe(URL);
    $("account-copy-login-url").click();
    await settle();
    expect(writeText).toHaveBeenCalledWith(URL);

    $("account-cancel-login-btn").click();
    await settle();
    expect(bridge.callsOf("cancel_desktop_login")).toHaveLength(1);
    expect(box.hidden).toBe(true);
    expect(button.hasAttribute("aria-busy")).toBe(false);
    expect(button.textContent).toBe(label);
    expect($("account-msg").textContent).toBe("已取消登录");

    // The cancelled sign-in's answer is no news.
    run.fail("login cancelled");
    await settle();
    expect($("account-msg").textContent).toBe("已取消登录");
  });

  it("without a program to open web pages says so and offers the address", async () => {
    bridge.answers.start_desktop_login = () => pending().promise;
    $("account-login-btn").click();
    await settle();
    bridge.emit("desktop-login-waiting", { browser_opened: false, url: URL });
    await settle();
    expect($("account-login-waiting").hidden).toBe(false);
    expect($("account-login-waiting-text").textContent).toBe("未找到可以打开网页的程序。请在浏览器中打开以下地址完成登录：");
    expect(($("account-login-url") as HTMLInputElement).value).toBe(URL);
  });

  it("goes away when the sign-in ends", async () => {
    const run = pending();
    bridge.answers.start_desktop_login = () => run.promise;
    $("account-login-btn").click();
    await settle();
    bridge.emit("desktop-login-waiting", { browser_opened: true, url: URL });
    await settle();
    run.fail("desktop auth returned error: The account is locked");
    await settle();
    expect($("account-login-waiting").hidden).toBe(true);
    expect($("account-msg").textContent).toBe("错误: desktop auth returned error: The account is locked");
  });
});

describe("a pasted token", () => {
  it.each([
    ["not a token", "错误: 粘贴的内容不是有效的 Token", 0],
    ["", "错误: 未登录：请点击下方按钮获取 Token", 0],
    [TOKEN, "成功", 1],
  ])("%j gives %j", async (typed, message, stored) => {
    ($("account-token") as HTMLInputElement).value = typed;
    $("account-check-btn").click();
    await settle();
    expect($("account-msg").textContent).toBe(message);
    expect(bridge.callsOf("set_auth_token")).toHaveLength(stored);
  });
});
