// Browser tests of the audio tab: the save and the level meter.
import {
  callLog,
  calls,
  check,
  clearCalls,
  emit,
  equal,
  noScriptErrors,
  setAnswer,
  waitText,
} from "../harness.mjs";

export const SCENARIOS = {
  async "the audio save sends mode, output and input in turn and asks for a restart"(page) {
    await page.click('.settings-tab-btn[data-tab="audio"]');
    equal(
      await page.$$eval("#s-output-device option", (o) => o.map((x) => [x.value, x.textContent])),
      [["", "自动选择默认输出设备"], ["alsa_output.pci.analog-stereo", "Built-in Audio Analog Stereo"], ["usb-headset", "(当前) usb-headset"]],
      "outputs with the missing saved device kept",
    );
    equal(await page.inputValue("#s-output-device"), "usb-headset", "saved device chosen");
    equal(await page.inputValue("#s-input-device"), "", "automatic input");
    await page.selectOption("#s-capture-mode", "microphone");
    await clearCalls(page);
    await page.click("#s-save-audio-btn");
    await waitText(page, "#s-audio-msg", "已保存，请重启应用生效");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["set_capture_mode", { mode: "microphone" }],
        ["set_audio_device", { deviceId: "usb-headset", kind: "output" }],
        ["set_audio_device", { deviceId: "", kind: "input" }],
      ],
      "call log",
    );
    await setAnswer(page, "set_capture_mode", { __fail: "invalid capture mode" });
    await clearCalls(page);
    await page.click("#s-save-audio-btn");
    await waitText(page, "#s-audio-msg", "错误: invalid capture mode");
    equal((await callLog(page)).map((c) => c.cmd), ["set_capture_mode"], "stopped at the failure");
    await setAnswer(page, "list_audio_devices", { __fail: "no sound server" });
    await page.click("#s-refresh-audio-btn");
    await waitText(page, "#s-audio-msg", "错误: no sound server");
    await noScriptErrors(page);
  },

  async "the level meter polls every 250 ms only while the panel is open"(page) {
    await page.click('.settings-tab-btn[data-tab="audio"]');
    await waitText(page, "#s-audio-meter-value", "42.0%");
    equal(await page.$eval("#s-audio-meter-bar", (e) => e.style.width), "42%", "bar width");
    await emit(page, "settingsClosed");
    const count = async () => (await calls(page, "get_audio_level")).length;
    const closed = await count();
    await page.waitForTimeout(1000);
    equal(await count(), closed, "no polls while closed");
    await setAnswer(page, "get_audio_level", 1.7);
    await emit(page, "settingsOpened");
    equal(await count(), closed + 1, "one poll at once");
    await waitText(page, "#s-audio-meter-value", "100.0%");
    await page.waitForTimeout(1100);
    const open = (await count()) - closed;
    check(open >= 4 && open <= 7, `polls in 1.1 s after opening: ${open}`);
    await emit(page, "settingsOpened");
    await page.waitForTimeout(1000);
    const again = (await count()) - closed - open;
    check(again >= 4 && again <= 6, `a second open starts no second timer: ${again} polls in 1 s`);
    await noScriptErrors(page);
  },

  async "the open panel's level meter reads the level only while its tab is shown"(page) {
    const count = async () => (await calls(page, "get_audio_level")).length;
    await page.click('.settings-tab-btn[data-tab="account"]');
    await page.waitForTimeout(300);
    const away = await count();
    await page.waitForTimeout(1000);
    equal(await count(), away, "no polls while another tab is shown");
    await setAnswer(page, "get_audio_level", 0.25);
    await page.click('.settings-tab-btn[data-tab="audio"]');
    await waitText(page, "#s-audio-meter-value", "25.0%");
    await page.waitForTimeout(1000);
    const back = (await count()) - away;
    check(back >= 4 && back <= 6, `polls in about 1 s with the tab shown: ${back}`);
    await noScriptErrors(page);
  },
};

export const OPTIONS = {
  "the audio save sends mode, output and input in turn and asks for a restart": {
    answers: { get_audio_settings: { input_device: "", output_device: "usb-headset", capture_mode: "loopback" } },
  },
};
