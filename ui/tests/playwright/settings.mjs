// Browser tests of the settings panel (window label "settings") against the fake bridge, one file
// per tab under settings/ (the frame's start-up order, tab keys and languages; then each tab's saves
// and lists; then the layout checks at the panel's smallest sizes), and screenshots of every tab.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { ARTIFACTS, bridgeIdle, noScriptErrors, runScenarios } from "./harness.mjs";
import * as account from "./settings/account.mjs";
import * as aiService from "./settings/ai_service.mjs";
import * as audio from "./settings/audio.mjs";
import { DIAGNOSTICS, openSettings, SETTINGS, TABS } from "./settings/fixtures.mjs";
import * as frame from "./settings/frame.mjs";
import * as general from "./settings/general.mjs";
import * as history from "./settings/history.mjs";
import * as layout from "./settings/layout.mjs";
import * as subtitle from "./settings/subtitle.mjs";
import * as support from "./settings/support.mjs";

export { openSettings } from "./settings/fixtures.mjs";

const FILES = [frame, aiService, account, audio, subtitle, history, general, support, layout];
const SCENARIOS = Object.assign({}, ...FILES.map((f) => f.SCENARIOS));
const OPTIONS = Object.assign({}, ...FILES.map((f) => f.OPTIONS));

async function screenshots(context, baseUrl) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const language of ["zh-CN", "en", "ja", "ko"]) {
    for (const scheme of ["dark", "light"]) {
      const page = await openSettings(context, baseUrl, {
        size: [640, 540],
        colorScheme: scheme,
        answers: { get_settings: { ...SETTINGS, language, theme: scheme }, run_diagnostics: DIAGNOSTICS },
      });
      for (const tab of TABS) {
        await page.click(`.settings-tab-btn[data-tab="${tab}"]`);
        if (tab === "support") await page.click("#support-diagnostics-btn");
        await page.waitForFunction(bridgeIdle);
        await page.waitForTimeout(300);
        const height = await page.evaluate(() => 48 + document.querySelector(".settings-tab-content.active").scrollHeight);
        await page.setViewportSize({ width: 640, height: Math.max(540, height) });
        await page.screenshot({ path: join(ARTIFACTS, `settings-${tab}-${language}-${scheme}.png`), omitBackground: true });
        await page.setViewportSize({ width: 640, height: 540 });
      }
      await noScriptErrors(page);
      await page.close();
    }
  }
}

export async function runSettingsScenarios(context, baseUrl) {
  const [passed, failed] = await runScenarios(SCENARIOS, (name) => openSettings(context, baseUrl, OPTIONS[name]));
  let p = passed;
  let f = failed;
  if (process.env.PW_ONLY && !new RegExp(process.env.PW_ONLY).test("settings screenshots")) return [p, f];
  try {
    await screenshots(context, baseUrl);
    p++;
    console.log(`ok - settings screenshots of every tab at 640 px wide, zh-CN, en, ja and ko, dark and light (${ARTIFACTS})`);
  } catch (e) {
    f++;
    console.log(`FAIL - settings screenshots: ${e.message}`);
  }
  return [p, f];
}
