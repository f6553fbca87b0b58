// The audio tab: capture mode and devices saved for the next start, and the live level meter that
// runs only while the panel is open and draws only while it can be seen.
import { callCommand } from "../frame/commands";
import { inSight, onSightChange, showFormMessage } from "../frame/helpers";
import { translate } from "../frame/i18n";
import { byId, el, selectValue, showError } from "./dom";

interface AudioDevice {
  id?: unknown;
  name?: unknown;
  kind?: unknown;
}

interface AudioSettingsView {
  input_device?: unknown;
  output_device?: unknown;
  capture_mode?: unknown;
}

const METER_INTERVAL_MS = 250;
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Fills a device list: the automatic choice, the devices, and a saved device that is missing. */
export function fillDeviceSelect(select: HTMLSelectElement, devices: AudioDevice[], savedId: string, autoLabel: string): void {
  const options = [el("option", { text: autoLabel, attrs: { value: "" } })];
  let matched = false;
  for (const device of devices) {
    const id = text(device.id);
    const option = el("option", { text: text(device.name) || id, attrs: { value: id } });
    if (savedId && id === savedId) matched = true;
    options.push(option);
  }
  if (savedId && !matched) options.push(el("option", { text: translate("audio.currentDevice", { name: savedId }), attrs: { value: savedId } }));
  select.replaceChildren(...options);
  select.value = savedId;
}

/** The meter's percent of a level answer (1.0 = full scale), clamped to 0..100. */
export function levelPercent(level: unknown): number {
  const percent = typeof level === "number" && Number.isFinite(level) ? level * 100 : 0;
  return Math.min(100, Math.max(0, percent));
}

export async function loadAudioDevices(): Promise<boolean> {
  let devices: AudioDevice[];
  let saved: AudioSettingsView;
  try {
    const [list, settings] = await Promise.all([
      callCommand<unknown>("list_audio_devices"),
      callCommand<AudioSettingsView | null>("get_audio_settings"),
    ]);
    devices = (Array.isArray(list) ? list : []) as AudioDevice[];
    saved = settings ?? {};
  } catch (e) {
    showError(byId("s-audio-msg"), e);
    return false;
  }
  const kind = (d: AudioDevice) => text(d.kind).toLowerCase();
  const output = byId<HTMLSelectElement>("s-output-device");
  const input = byId<HTMLSelectElement>("s-input-device");
  if (output) fillDeviceSelect(output, devices.filter((d) => kind(d) === "output"), text(saved.output_device), translate("audio.autoOutput"));
  if (input) fillDeviceSelect(input, devices.filter((d) => kind(d) === "input"), text(saved.input_device), translate("audio.autoInput"));
  selectValue(byId("s-capture-mode"), text(saved.capture_mode) || "loopback");
  return true;
}

export async function pollAudioLevel(): Promise<void> {
  let level: unknown;
  try {
    level = await callCommand("get_audio_level");
  } catch {
    return;
  }
  const percent = levelPercent(level);
  const bar = byId("s-audio-meter-bar");
  if (bar) bar.style.width = `${percent}%`;
  const value = byId("s-audio-meter-value");
  if (value) value.textContent = `${percent.toFixed(1)}%`;
}

async function saveAudio(msg: HTMLElement): Promise<void> {
  showFormMessage(msg, "");
  const value = (id: string) => byId<HTMLSelectElement>(id)?.value ?? "";
  try {
    await callCommand("set_capture_mode", { mode: value("s-capture-mode") || "loopback" });
    await callCommand("set_audio_device", { deviceId: value("s-output-device"), kind: "output" });
    await callCommand("set_audio_device", { deviceId: value("s-input-device"), kind: "input" });
    showFormMessage(msg, translate("common.restartRequired"), "success");
  } catch (e) {
    showError(msg, e);
  }
}

/**
 * The level meter ticks only while it can be seen: the audio tab shown in an open, visible panel.
 * The panel is often open on another tab, and every tick wakes the page and the program.
 */
function startMeter(): void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const sync = () => {
    if (inSight(byId("s-audio-meter-bar"))) {
      if (timer !== null) return;
      void pollAudioLevel();
      timer = setInterval(() => void pollAudioLevel(), METER_INTERVAL_MS);
    } else if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  void pollAudioLevel();
  onSightChange(sync);
  if (inSight(byId("s-audio-meter-bar"))) timer = setInterval(() => void pollAudioLevel(), METER_INTERVAL_MS);
}

export function initAudioTab(): void {
  byId("s-refresh-audio-btn")?.addEventListener("click", async () => {
    if (await loadAudioDevices()) showFormMessage(byId("s-audio-msg"), `${translate("common.refresh")} OK`, "success");
  });
  const msg = byId("s-audio-msg");
  if (msg) byId("s-save-audio-btn")?.addEventListener("click", () => void saveAudio(msg));
  void loadAudioDevices().finally(startMeter);
}
