// Browser tests of the first-run wizard and the status view, under a window label that is neither
// "overlay" nor "settings": the step flow, the region pick, the finish patches, and screenshots.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { ARTIFACTS, bridgeIdle, callLog, calls, check, clearCalls, emit, equal, noScriptErrors, openPage, runScenarios, setAnswer, text, waitCalls, waitText } from "./harness.mjs";

const SETTINGS = {
  language: "en",
  theme: "dark",
  asr: { provider: "faster_whisper" },
  translation: { provider: "openai", target_language: "zh-CN" },
};

function answers(extra = {}) {
  return {
    get_settings: SETTINGS,
    get_onboarding_status: { completed: false, step: null },
    get_gateway_regions: [
      { id: "auto", name: "Automatic" },
      { id: "usw", name: "US West", latency_ms: 80 },
      { id: "sg", name: "Singapore", latency_ms: 40 },
      { id: "jp", name: "Tokyo", latency_ms: 40 },
    ],
    get_ipc_connected: true,
    get_backend_running: true,
    ...extra,
  };
}

async function openWizard(context, baseUrl, { answers: extra = {}, colorScheme = "dark" } = {}) {
  const page = await openPage(context, baseUrl, {
    label: "main",
    answers: answers(extra),
    colorScheme,
    ready: () => document.getElementById("onboarding-wizard")?.style.display === "" && document.querySelector(".onboarding-dot") !== null,
  });
  await page.setViewportSize({ width: 760, height: 640 });
  await page.waitForFunction(bridgeIdle);
  return page;
}

const step = (page) => page.$$eval(".onboarding-dot", (dots) => dots.findIndex((d) => d.classList.contains("active")));
const primary = (page) => page.click("#onboarding-actions button.primary");

const SCENARIOS = {
  async "the wizard walks its steps and saves the choices in order at the end"(page) {
    equal(await step(page), 0, "starts at the welcome step");
    equal(await page.locator("#onboarding-actions .text-btn").count(), 0, "no back on the welcome step");
    await clearCalls(page);
    await primary(page);
    equal(await step(page), 1, "language step");
    equal((await callLog(page)).map((c) => [c.cmd, c.args]), [["set_onboarding_status", { completed: false, step: 1 }]], "step stored");
    await page.click("#onboarding-actions .text-btn");
    equal(await step(page), 0, "back to welcome");
    await primary(page);
    await page.click(".onboarding-option:has-text('English')");
    await primary(page);
    await page.click(".onboarding-option:has-text('Light')");
    equal(await page.evaluate(() => document.documentElement.dataset.theme), "light", "theme applied at once");
    await primary(page);
    await page.waitForSelector("#onboarding-region option", { state: "attached" });
    equal(await page.inputValue("#onboarding-region"), "sg", "the fastest region, first of two equal");
    equal(
      await page.$$eval("#onboarding-region option", (o) => o.map((x) => x.textContent)),
      ["Automatic", "US West (80ms)", "Singapore (40ms)", "Tokyo (40ms)"],
      "region options",
    );
    await primary(page);
    await page.selectOption("#onboarding-source-lang", "en");
    await page.selectOption("#onboarding-target-lang", "ja");
    await primary(page);
    equal(await step(page), 5, "sign-in step");
    await page.click("#onboarding-login-btn");
    await page.waitForFunction(() => document.querySelectorAll(".onboarding-dot")[6].classList.contains("active"));
    equal(await page.$eval("#onboarding-progress-fill", (e) => e.style.width), "100%", "progress full");
    equal(await page.locator("#onboarding-actions .text-btn").count(), 0, "no back on the last step");
    await clearCalls(page);
    await primary(page);
    await page.waitForFunction(() => document.getElementById("onboarding-wizard").style.display === "none");
    await waitCalls(page, "get_ipc_connected");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["save_settings", { settings: { theme: "light" } }],
        ["save_settings", { settings: { language: "en" } }],
        ["save_settings", { settings: { asr: { tessivane_gateway: { region: "sg" } } } }],
        ["save_settings", { settings: { asr: { language: "en" } } }],
        ["get_settings", {}],
        ["save_settings", { settings: { translation: { provider: "openai", target_language: "ja" } } }],
        ["reload_translation_config", {}],
        ["set_onboarding_status", { completed: true, step: null }],
      ],
      "finish patches",
    );
    check(await page.isVisible("#app"), "status view shown");
    await waitText(page, "#ipc-status", "Connected");
    equal(await text(page, "#translation-status"), "--", "translation row untouched");
    await noScriptErrors(page);
  },

  async "an automatic region is not saved, and a stored step resumes the wizard there"(page) {
    equal(await step(page), 3, "resumed at the region step");
    await page.waitForSelector("#onboarding-region option", { state: "attached" });
    equal(await page.$$eval("#onboarding-region option", (o) => o.map((x) => [x.value, x.textContent])), [["auto", "Auto Select"]], "fallback option");
    await primary(page);
    await primary(page);
    await page.click("#onboarding-skip-login-btn");
    equal(await step(page), 6, "later jumps to the end");
    await clearCalls(page);
    await primary(page);
    await waitCalls(page, "set_onboarding_status");
    const patches = (await callLog(page)).filter((c) => c.cmd === "save_settings").map((c) => c.args.settings);
    equal(
      patches,
      [{ theme: "dark" }, { language: "en" }, { asr: { language: "auto" } }, { translation: { provider: "openai", target_language: "zh-CN" } }],
      "no region patch",
    );
    await noScriptErrors(page);
  },

  async "a failed sign-in stays on its step with the error, and a failed finish keeps the wizard open"(page) {
    equal(await step(page), 5, "sign-in step");
    await page.click("#onboarding-login-btn");
    await waitText(page, "#onboarding-login-msg", "Error: login timed out waiting for callback");
    equal(await page.getAttribute("#onboarding-login-msg", "class"), "form-msg error", "error kind");
    equal(await text(page, "#onboarding-login-btn"), "Log In Now", "button restored");
    await primary(page);
    equal(await step(page), 6, "next leaves the step");
    await setAnswer(page, "set_onboarding_status", { __fail: "disk full" });
    await primary(page);
    await page.waitForTimeout(300);
    equal(await page.$eval("#onboarding-wizard", (e) => e.style.display), "", "wizard stays open");
    await setAnswer(page, "set_onboarding_status", null);
    await primary(page);
    await page.waitForFunction(() => document.getElementById("onboarding-wizard").style.display === "none");
    await noScriptErrors(page);
  },

  async "a waiting sign-in says what it waits for, offers its address and can be cancelled"(page) {
    equal(await step(page), 5, "sign-in step");
    await page.click("#onboarding-login-btn");
    const url = "https://signin.invalid/desktop-auth?state=S";
    await emit(page, "desktop-login-waiting", { browser_opened: false, url });
    await waitText(page, "#onboarding-login-waiting-text", "No program to open web pages was found. Open this address in a browser to sign in:");
    equal(await page.inputValue("#onboarding-login-url"), url, "the address to open by hand");
    check(await page.isVisible("#onboarding-cancel-login-btn"), "a cancel is offered");
    await page.click("#onboarding-cancel-login-btn");
    await waitCalls(page, "cancel_desktop_login");
    await waitText(page, "#onboarding-login-msg", "Sign-in cancelled");
    check(!(await page.isVisible("#onboarding-login-waiting")), "the waiting box goes");
    equal(await text(page, "#onboarding-login-btn"), "Log In Now", "button restored");
    equal(await step(page), 5, "still on the sign-in step");
    equal((await calls(page, "start_desktop_login")).length, 1, "one sign-in");
    await noScriptErrors(page);
  },
};

const OPTIONS = {
  "an automatic region is not saved, and a stored step resumes the wizard there": {
    answers: { get_onboarding_status: { completed: false, step: 3 }, get_gateway_regions: { __fail: "network error: refused" } },
  },
  "a failed sign-in stays on its step with the error, and a failed finish keeps the wizard open": {
    answers: { get_onboarding_status: { completed: false, step: 5 }, start_desktop_login: { __fail: "login timed out waiting for callback" } },
  },
  "a waiting sign-in says what it waits for, offers its address and can be cancelled": {
    answers: { get_onboarding_status: { completed: false, step: 5 }, start_desktop_login: { __delay: 60000, value: null } },
  },
};

async function screenshots(context, baseUrl) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const language of ["en", "ko"]) {
    for (const scheme of ["dark", "light"]) {
      for (let index = 0; index < 7; index++) {
        const page = await openWizard(context, baseUrl, {
          colorScheme: scheme,
          answers: { get_settings: { ...SETTINGS, language, theme: scheme }, get_onboarding_status: { completed: false, step: index } },
        });
        await page.waitForTimeout(350);
        await page.screenshot({ path: join(ARTIFACTS, `onboarding-step${index + 1}-${language}-${scheme}.png`) });
        await noScriptErrors(page);
        await page.close();
      }
    }
  }
}

export async function runOnboardingScenarios(context, baseUrl) {
  let [passed, failed] = await runScenarios(SCENARIOS, (name) => openWizard(context, baseUrl, OPTIONS[name]));
  if (process.env.PW_ONLY && !new RegExp(process.env.PW_ONLY).test("onboarding screenshots")) return [passed, failed];
  try {
    await screenshots(context, baseUrl);
    passed++;
    console.log(`ok - onboarding screenshots of each step, en and ko, dark and light (${ARTIFACTS})`);
  } catch (e) {
    failed++;
    console.log(`FAIL - onboarding screenshots: ${e.message}`);
  }
  return [passed, failed];
}
