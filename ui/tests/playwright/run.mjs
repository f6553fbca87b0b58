// Browser tests of the built page: the overlay scenarios here, the settings panel's and the
// onboarding wizard's in their own files; all against a fake native bridge. Prints "N passed, N failed".
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { ARTIFACTS, WAIT_MS, calls, check, css, emit, ensureBuilt, equal, noScriptErrors, openPage, OVERLAY_ANSWERS, runScenarios, serve, text, waitCss } from "./harness.mjs";
import { runOnboardingScenarios } from "./onboarding.mjs";
import { runSettingsScenarios } from "./settings.mjs";
import { runUpdaterScenarios } from "./updater.mjs";

const CHROMIUM = "/usr/bin/chromium";

const DEFAULT_ANSWERS = { get_settings: { language: "zh-CN", theme: "auto" }, ...OVERLAY_ANSWERS };

async function openOverlay(context, baseUrl, { answers = {}, language, colorScheme = "dark" } = {}) {
  return openPage(context, baseUrl, {
    label: "overlay",
    answers: { ...DEFAULT_ANSWERS, ...answers },
    language,
    colorScheme,
    ready: () =>
      document.querySelector("#subtitle-preview.overlay-mode") !== null &&
      window.__calls.filter((c) => c.cmd === "get_window_locked").length >= 2,
  });
}

const SCENARIOS = {
  async "draws a stream of subtitles with the saved style"(page) {
    equal(await css(page, "html", "background-color"), "rgba(0, 0, 0, 0)", "page background");
    equal(await css(page, "body", "background-color"), "rgba(0, 0, 0, 0)", "body background");
    equal(await css(page, "#subtitle-preview", "background-color"), "rgba(18, 20, 36, 0.6)", "glass");
    equal(await text(page, "#subtitle-source"), "等待语音输入...", "waiting text");

    const id = "utt-1";
    for (const [translated, isFinal] of [["你好", false], ["你好，世", false], ["你好", false], ["你好，世界。", true]]) {
      await emit(page, "subtitle", { source: "Hello, world.", translated, is_final: isFinal, utterance_id: id });
    }
    equal(await text(page, "#subtitle-translated"), "你好，世界。", "translated line");
    equal(await text(page, "#subtitle-source"), "Hello, world.", "source line");
    equal(await css(page, "#subtitle-translated", "font-size"), "28px", "translated size");
    equal(await css(page, "#subtitle-source", "font-size"), "18px", "source size");
    equal(await css(page, "#subtitle-translated", "color"), "rgb(241, 196, 15)", "translated colour");
    equal(await css(page, "#subtitle-source", "color"), "rgba(241, 196, 15, 0.72)", "source colour");
    await waitCss(page, "#subtitle-empty-state", "opacity", "0");

    for (const d of ["Good ", "Good ", "morning"]) await emit(page, "subtitle", { source: "", delta: d, is_final: false, utterance_id: "utt-2" });
    equal(await text(page, "#subtitle-translated"), "Good morning", "delta line");
    await noScriptErrors(page);
  },

  async "fades out on hide-subtitle and comes back with the next subtitle"(page) {
    await emit(page, "subtitle", { source: "Line", translated: "行", is_final: true, utterance_id: "a" });
    await waitCss(page, "#subtitle-translated", "opacity", "1");
    await emit(page, "hide-subtitle");
    await waitCss(page, "#subtitle-translated", "opacity", "0");
    await waitCss(page, "#subtitle-source", "opacity", "0");
    await waitCss(page, "#subtitle-preview", "background-color", "rgba(0, 0, 0, 0)");
    equal(await text(page, "#subtitle-translated"), "行", "text kept while faded");
    await emit(page, "subtitle", { source: "Next", translated: "下一句", is_final: false, utterance_id: "b" });
    await waitCss(page, "#subtitle-translated", "opacity", "1");
    equal(await css(page, "#subtitle-source", "opacity"), "0", "source stays transparent");
    await waitCss(page, "#subtitle-preview", "background-color", "rgba(18, 20, 36, 0.6)");
    await noScriptErrors(page);
  },

  async "shows and clears the status banners"(page) {
    await emit(page, "asr-connection", { state: "reconnecting" });
    await waitCss(page, "#usage-blocked", "opacity", "1");
    equal(await text(page, "#usage-blocked-text"), "重连中…", "reconnecting text");
    check(!(await page.isVisible("#usage-blocked-action")), "reconnecting has no action");
    equal(await css(page, "#usage-blocked", "background-color"), "rgba(247, 144, 9, 0.26)", "warning tint");

    await emit(page, "asr-connection", { state: "ok" });
    await page.waitForSelector("#usage-blocked", { state: "hidden", timeout: WAIT_MS });

    await emit(page, "usage-error", { kind: "auth_expired" });
    await waitCss(page, "#usage-blocked", "opacity", "1");
    equal(await text(page, "#usage-blocked-text"), "登录已过期", "auth text");
    equal(await css(page, "#usage-blocked", "background-color"), "rgba(240, 68, 56, 0.32)", "error tint");
    await page.click("#usage-blocked-action");
    equal((await calls(page, "open_settings_panel")).length, 1, "relogin opens the settings");
    equal((await calls(page, "start_dragging")).length, 0, "the banner never starts a drag");
    await emit(page, "asr-connection", { state: "ok" });
    await page.waitForTimeout(400);
    check(await page.isVisible("#usage-blocked"), "auth banner stays after ok");

    await emit(page, "backend-restart-failed");
    equal(await text(page, "#usage-blocked-text"), "后端故障", "backend text");
    await page.click("#usage-blocked-action");
    equal((await calls(page, "plugin:process|restart")).length, 1, "restart app restarts");
    equal((await calls(page, "exit_app")).length, 0, "restart app does not only quit");
    await noScriptErrors(page);
  },

  async "the lock stops dragging and hides the controls"(page) {
    await page.mouse.move(500, 80);
    await waitCss(page, "#subtitle-controls", "opacity", "1");
    await page.mouse.down();
    await page.mouse.up();
    equal((await calls(page, "start_dragging")).length, 1, "unlocked pane drags");
    for (const id of ["lock-btn", "settings-btn", "close-btn"]) check(await page.isVisible("#" + id), `${id} shown`);
    equal(await text(page, "#lock-btn"), "锁定", "lock label");

    await page.click("#lock-btn");
    await page.waitForFunction(() => document.querySelector("#subtitle-preview").classList.contains("is-locked"), null, {
      timeout: WAIT_MS,
    });
    equal(await calls(page, "set_window_locked"), [{ locked: true }], "lock saved");
    equal(await text(page, "#lock-btn"), "解锁", "unlock label");
    for (const id of ["settings-btn", "close-btn"]) check(!(await page.isVisible("#" + id)), `${id} hidden while locked`);
    check(!(await page.isVisible(".ctrl-wave")), "level indicator hidden while locked");
    await waitCss(page, "#subtitle-preview", "cursor", "default");

    await page.mouse.move(300, 60);
    await page.mouse.down();
    await page.mouse.up();
    equal((await calls(page, "start_dragging")).length, 1, "no drag while locked");

    await emit(page, "lock-changed", false);
    await page.waitForFunction(() => !document.querySelector("#subtitle-preview").classList.contains("is-locked"), null, {
      timeout: WAIT_MS,
    });
    check(await page.isVisible("#close-btn"), "controls back after unlock");
    await noScriptErrors(page);
  },

  async "controls stay hidden until the pane is hovered"(page) {
    await page.mouse.move(5, 5);
    await page.mouse.move(0, 0);
    await page.evaluate(() => document.activeElement?.blur());
    await waitCss(page, "#subtitle-controls", "opacity", "0");
    equal(await css(page, "#subtitle-controls", "pointer-events"), "none", "controls not clickable");
  },

  async "the level bars pulse with a subtitle only while the controls show, and stand still when reduced motion is asked"(
    page,
  ) {
    await page.mouse.move(0, 0);
    await emit(page, "subtitle", { source: "s", translated: "t", is_final: true, utterance_id: "m" });
    equal(await css(page, ".ctrl-wave i:nth-child(4)", "animation-name"), "none", "hidden bars still");
    await page.focus("#settings-btn");
    equal(await css(page, ".ctrl-wave i:nth-child(4)", "animation-name"), "wave-pulse", "bars pulse with focus");
    await page.evaluate(() => document.activeElement?.blur());
    await page.mouse.move(500, 80);
    equal(await css(page, ".ctrl-wave i:nth-child(4)", "animation-name"), "wave-pulse", "bars pulse on hover");
    equal(await css(page, ".ctrl-wave i:nth-child(4)", "animation-delay"), "0.54s", "fourth bar delay");
    await page.emulateMedia({ reducedMotion: "reduce" });
    equal(await css(page, ".ctrl-wave i:nth-child(4)", "animation-name"), "none", "bars still");
    equal(await css(page, "#subtitle-controls", "transform"), "none", "controls do not move");
    equal(await css(page, "#usage-blocked", "transition-property"), "opacity", "banner only fades");
  },

  async "a saved language writes the texts in it"(page) {
    equal(await text(page, "#subtitle-source"), "Waiting for voice input...", "waiting text");
    equal(await text(page, "#subtitle-empty-state"), "Start playing video to see subtitles", "placeholder");
    equal(await text(page, "#lock-btn"), "Lock", "lock label");
    equal(await page.evaluate(() => document.documentElement.lang), "en", "root lang");
    equal(await calls(page, "save_settings"), [], "a saved language is not saved again");
    await emit(page, "usage-error", { kind: "auth_expired" });
    equal(await text(page, "#usage-blocked-text"), "Session expired", "banner text");
    await noScriptErrors(page);
  },

  async "an unknown saved language is replaced by the browser's"(page) {
    equal(await text(page, "#subtitle-source"), "音声入力を待っています...", "waiting text");
    equal(await text(page, "#settings-btn"), "設定", "settings label");
    equal(await calls(page, "save_settings"), [{ settings: { language: "ja" } }], "detected language saved");
    await noScriptErrors(page);
  },

  async "a style change with nothing on screen shows the preview"(page) {
    await emit(page, "hide-subtitle");
    await emit(page, "style-changed");
    await page.waitForFunction(() => document.querySelector("#subtitle-translated").textContent === "Preview 预览", null, {
      timeout: WAIT_MS,
    });
    await waitCss(page, "#subtitle-translated", "opacity", "1");
    await waitCss(page, "#subtitle-translated", "opacity", "0");
    await noScriptErrors(page);
  },
};

const OPTIONS = {
  "a saved language writes the texts in it": { answers: { get_settings: { language: "en", theme: "dark" } } },
  "an unknown saved language is replaced by the browser's": {
    answers: { get_settings: { language: "fr", theme: "dark" } },
    language: "ja-JP",
  },
};

async function screenshots(context, baseUrl) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const scheme of ["dark", "light"]) {
    const style = { ...DEFAULT_ANSWERS.get_subtitle_style, font_size: 24, font_color: "#ffffff", bg_opacity: 0 };
    const page = await openOverlay(context, baseUrl, { colorScheme: scheme, answers: { get_subtitle_style: style } });
    equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme, "resolved theme");
    await emit(page, "subtitle", { source: "The quick brown fox jumps over the lazy dog.", translated: "敏捷的棕色狐狸跳过了懒狗。", is_final: true, utterance_id: "s" });
    await emit(page, "asr-connection", { state: "reconnecting" });
    await page.mouse.move(500, 60);
    await waitCss(page, "#subtitle-controls", "opacity", "1");
    await waitCss(page, "#usage-blocked", "opacity", "1");
    await page.screenshot({ path: join(ARTIFACTS, `overlay-${scheme}.png`), omitBackground: true });
    await noScriptErrors(page);
    await page.close();
  }
  const waiting = await openOverlay(context, baseUrl);
  await waiting.screenshot({ path: join(ARTIFACTS, "overlay-waiting.png"), omitBackground: true });
  await waiting.close();
  const locked = await openOverlay(context, baseUrl, { answers: { get_window_locked: true } });
  await emit(locked, "subtitle", { source: "Locked in place", translated: "已锁定位置", is_final: true });
  await locked.mouse.move(500, 60);
  await waitCss(locked, "#subtitle-controls", "opacity", "1");
  await locked.screenshot({ path: join(ARTIFACTS, "overlay-locked.png"), omitBackground: true });
  await noScriptErrors(locked);
  await locked.close();
}

async function main() {
  ensureBuilt();
  const server = await serve();
  const baseUrl = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), "tessivane-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1000, height: 120 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  let passed = 0;
  let failed = 0;
  try {
    [passed, failed] = await runScenarios(SCENARIOS, (name) => openOverlay(context, baseUrl, OPTIONS[name]));
    if (!process.env.PW_ONLY) {
      try {
        await screenshots(context, baseUrl);
        passed++;
        console.log(`ok - overlay screenshots in the dark and light schemes (${ARTIFACTS})`);
      } catch (e) {
        failed++;
        console.log(`FAIL - overlay screenshots: ${e.message}`);
      }
    }
    const [settingsPassed, settingsFailed] = await runSettingsScenarios(context, baseUrl);
    passed += settingsPassed;
    failed += settingsFailed;
    const [wizardPassed, wizardFailed] = await runOnboardingScenarios(context, baseUrl);
    passed += wizardPassed;
    failed += wizardFailed;
    const [updaterPassed, updaterFailed] = await runUpdaterScenarios(context, baseUrl);
    passed += updaterPassed;
    failed += updaterFailed;
  } finally {
    await context.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
