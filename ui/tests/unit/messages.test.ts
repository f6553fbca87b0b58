// Messages that say what happened, where it happened: the log folder that cannot be opened, the
// retention days beside their field, the window size as applied, counts in their plural form.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { $, Fail, installPage, settle, type FakeBridge } from "./fixture";

let bridge: FakeBridge;

async function settingsPage(answers: Record<string, unknown>, language = "en"): Promise<void> {
  bridge = installPage("settings", { get_settings: { language, theme: "dark" }, ...answers });
  vi.resetModules();
  const i18n = await import("../../src/frame/i18n");
  i18n.setUiLanguage(language);
  return;
}

describe("messages", () => {
  beforeEach(() => {
    document.documentElement.lang = "";
  });

  it("says the log folder could not be opened, and where it is", async () => {
    await settingsPage({ open_log_folder: new Fail("failed to open log folder /home/u/logs: xdg-open exited with status 3") });
    (await import("../../src/settings/support")).initSupportTab();
    ($("support-open-log-btn") as HTMLButtonElement).click();
    await settle();
    expect($("support-diagnostics-msg").textContent).toBe(
      "The log folder could not be opened: failed to open log folder /home/u/logs: xdg-open exited with status 3",
    );
    expect($("support-diagnostics-msg").className).toContain("error");
  });

  it.each([["0"], ["366"], ["2.5"], [""]])("shows a refused retention of %j beside its field and saves nothing", async (value) => {
    await settingsPage({ get_subtitle_history: [] });
    (await import("../../src/settings/history")).initHistoryTab();
    await settle();
    const field = $("s-history-retention") as HTMLInputElement;
    field.value = value;
    field.dispatchEvent(new Event("change"));
    await settle();
    expect($("s-history-retention-msg").textContent).toBe("Enter a number of days from 1 to 365");
    expect(field.parentElement?.nextElementSibling).toBe($("s-history-retention-msg"));
    expect(bridge.callsOf("save_settings")).toEqual([]);
    expect(document.querySelector("#settings-tab-history .form-hint[data-i18n='common.saved']")).toBeNull();
  });

  it("shows the window size as it was applied when it was clamped", async () => {
    let saved = { width: 1000, height: 120 };
    await settingsPage({
      get_subtitle_style: {},
      get_subtitle_window_size: () => saved,
      set_subtitle_window_size: (a: Record<string, unknown>) => {
        saved = { width: Math.min(1200, Number(a.width)), height: Math.max(80, Number(a.height)) };
        return null;
      },
    });
    (await import("../../src/settings/subtitle")).initSubtitleTab();
    await settle();
    ($("s-win-width") as HTMLInputElement).value = "5000";
    ($("s-win-height") as HTMLInputElement).value = "10";
    ($("s-save-style-btn") as HTMLButtonElement).click();
    await settle();
    expect(($("s-win-width") as HTMLInputElement).value).toBe("1200");
    expect(($("s-win-height") as HTMLInputElement).value).toBe("80");
    expect($("s-style-msg").textContent).toBe("Applied as 1200 × 80: the window is 320–1200 px wide and 80–400 px high");
  });

  it.each([
    ["en", 1, "1 record"],
    ["en", 2, "2 records"],
    ["en", 0, "0 records"],
    ["ja", 1, "1 件の記録"],
  ])("counts in %s: %d gives %j", async (language, n, text) => {
    await settingsPage({}, language);
    const i18n = await import("../../src/frame/i18n");
    expect(i18n.translateCount("history.count", n)).toBe(text);
  });
});
