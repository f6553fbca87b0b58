// What the settings panel's browser tests share: the fake bridge's answers for a signed-in user with
// every tab filled, and opening the panel (window label "settings") at a size.
import { bridgeIdle, openPage } from "../harness.mjs";

export const TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLWJ5dGVz";
export const OPENAI_KEY = "sk-test-0123456789abcdef";
export const XSS = `"><img src=x onerror=alert(1)>`;

export const SETTINGS = {
  language: "zh-CN",
  theme: "dark",
  history_retention_days: 30,
  translation: {
    target_language: "en",
    provider: "openai",
    openai: { base_url: "https://api.openai.com/v1", api_key: OPENAI_KEY, model: "gpt-4o-mini", target_language: "en" },
  },
  asr: { provider: "faster_whisper", language: "ja", model: "base", vad: { low_latency: true } },
  shortcuts: { toggle_overlay: "Ctrl+Shift+S", toggle_lock: "Ctrl+Shift+L" },
};

export const MODELS = {
  models_dir: "/tmp/models",
  models: [
    { id: "faster-whisper-tiny", installed: true, size_bytes: 77594624, version: "1", description_zh: "", description_en: "" },
    { id: "faster-whisper-base", installed: false, size_bytes: 145217532, version: "1", description_zh: "", description_en: "" },
    { id: "silero-vad", installed: true, size_bytes: 1808000, version: "1", description_zh: "", description_en: "" },
  ],
};

export const HISTORY = {
  items: [
    { id: 3, source_text: "Good evening, everyone.", translated_text: "大家晚上好。", source_language: "en", target_language: "zh-CN", created_at: "2026-12-14T10:20:00Z" },
    { id: 2, source_text: "今日はいい天気ですね。", translated_text: "Nice weather today.", source_language: "ja", target_language: "en", created_at: "2026-12-14T10:19:00Z" },
    { id: 1, source_text: "Only the source line", source_language: "", target_language: "", created_at: "2026-12-14T10:18:00Z" },
  ],
  count: 3,
};

export const DIAGNOSTICS = [
  { name: "network", status: "ok", duration_ms: 120, message: "账户服务可达" },
  { name: "ipc", status: "ok", duration_ms: 2, message: "已连接到后端" },
  { name: "audio", status: "warn", duration_ms: 5, message: "30 秒内没有可听见的音频输入", code: "no_audio_30s" },
  { name: "asr", status: "error", duration_ms: 40, message: "识别服务未就绪" },
  { name: "translation", status: "skipped", duration_ms: 0, message: "" },
  { name: "backend", message: "" },
];

export function settingsAnswers(extra = {}) {
  return {
    get_settings: SETTINGS,
    get_auth_token: TOKEN,
    get_ipc_connected: true,
    get_backend_running: true,
    get_user_devices: [
      { id: "dev-1", name: "Desk PC", current: true, last_active_at: "2026-12-14 10:00" },
      { id: "dev-2", name: "Laptop", current: false, last_active_at: "2026-12-01 08:30" },
    ],
    get_invite_code: { code: "TESS-4821", invited_count: 3, reward_amount: "30 min" },
    get_local_models_state: MODELS,
    get_gateway_regions: [
      { id: "jp", name: "Tokyo", latency_ms: 38 },
      { id: "sg", name: "Singapore", latency_ms: 0 },
      { id: "usw", name: "US West" },
    ],
    get_subtitle_history: HISTORY,
    list_audio_devices: [
      { id: "alsa_output.pci.analog-stereo", name: "Built-in Audio Analog Stereo", kind: "Output" },
      { id: "alsa_input.pci.analog-stereo", name: "Built-in Microphone", kind: "Input" },
    ],
    get_audio_settings: { input_device: "", output_device: "alsa_output.pci.analog-stereo", capture_mode: "loopback" },
    get_audio_level: 0.42,
    get_subtitle_style: {
      font_size: 28,
      font_color: "#f1c40f",
      show_source: true,
      show_translated: true,
      hide_delay_ms: 5000,
      bg_opacity: 40,
      multi_line_enabled: true,
      multi_line_count: 3,
    },
    get_subtitle_window_size: { width: 1000, height: 174 },
    "plugin:app|version": "0.4.53",
    "plugin:autostart|is_enabled": false,
    ...extra,
  };
}

export async function openSettings(context, baseUrl, { answers = {}, colorScheme = "dark", size = [760, 640] } = {}) {
  const page = await openPage(context, baseUrl, {
    label: "settings",
    answers: settingsAnswers(answers),
    colorScheme,
    ready: bridgeIdle,
  });
  await page.setViewportSize({ width: size[0], height: size[1] });
  return page;
}

export const activeTab = (page) => page.evaluate(() => document.querySelector(".settings-tab-btn.active")?.dataset.tab);

export const TABS = ["overview", "account", "ai-service", "audio", "subtitle", "history", "support", "general"];
