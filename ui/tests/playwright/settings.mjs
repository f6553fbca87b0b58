// Browser tests of the settings panel (window label "settings") against the fake bridge: start-up
// order, tab navigation, languages, the saves of each form, regions, models, the account and its
// devices, and screenshots of every tab plus the no-overflow check at the panel's minimum size.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  advanceTimeouts,
  ARTIFACTS,
  bridgeIdle,
  callLog,
  calls,
  check,
  clearCalls,
  emit,
  equal,
  noScriptErrors,
  openPage,
  pauseTimeouts,
  pixel,
  runScenarios,
  setAnswer,
  text,
  waitCalls,
  waitText,
} from "./harness.mjs";

export const TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLWJ5dGVz";
const OPENAI_KEY = "sk-test-0123456789abcdef";
const XSS = `"><img src=x onerror=alert(1)>`;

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

const activeTab = (page) => page.evaluate(() => document.querySelector(".settings-tab-btn.active")?.dataset.tab);

const TABS = ["overview", "account", "ai-service", "audio", "subtitle", "history", "support", "general"];

// Every visible element of the active tab that reaches out of its parent's box, or a tab that
// scrolls sideways; rows shown only for some choices are all shown for the check.
function overflowingElements() {
  const tab = document.querySelector(".settings-tab-content.active");
  for (const el of tab.querySelectorAll("[hidden]")) el.hidden = false;
  const out = [];
  if (tab.scrollWidth > tab.clientWidth + 1) out.push(`${tab.id} scrolls sideways (${tab.scrollWidth} > ${tab.clientWidth})`);
  for (const el of tab.querySelectorAll("*")) {
    if (el.closest("svg") !== el && el.closest("svg")) continue;
    const parent = el.parentElement;
    const r = el.getBoundingClientRect();
    const p = parent.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.right > p.right + 1 || r.left < p.left - 1) {
      out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} "${(el.textContent || "").trim().slice(0, 30)}" ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(p.left)}..${Math.round(p.right)}`);
    }
  }
  return out;
}

// Texts cut inside their own box in the sidebar and the active tab: a select narrower than any of its options, a
// field narrower than its placeholder, an element whose own text runs past its edges or is clipped;
// and side-by-side rows of one card whose controls do not start and end at the same x.
function cutTexts() {
  const tab = document.querySelector(".settings-tab-content.active");
  const out = [];
  const ctx = document.createElement("canvas").getContext("2d");
  const room = (el) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };
  const textWidth = (el, t) => {
    const cs = getComputedStyle(el);
    ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    return ctx.measureText(t).width;
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}`;
  for (const el of [...document.querySelectorAll(".settings-sidebar *"), ...tab.querySelectorAll("*")]) {
    if (el.getClientRects().length === 0 || el.closest("svg")) continue;
    if (el.tagName === "SELECT") {
      for (const o of el.options) {
        const need = textWidth(el, o.text);
        if (need > room(el) + 1) out.push(`${name(el)} option "${o.text}" needs ${Math.ceil(need)} px, has ${room(el)}`);
      }
      continue;
    }
    if (el.placeholder && textWidth(el, el.placeholder) > room(el) + 1) {
      out.push(`${name(el)} placeholder "${el.placeholder}" needs ${Math.ceil(textWidth(el, el.placeholder))} px, has ${room(el)}`);
    }
    const box = el.getBoundingClientRect();
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width > 0 && (r.left < box.left - 1 || r.right > box.right + 1)) {
          out.push(`${name(el)} "${node.textContent.trim().slice(0, 40)}" runs to ${Math.round(r.left)}..${Math.round(r.right)} out of ${Math.round(box.left)}..${Math.round(box.right)}`);
        }
      }
    }
    const cs = getComputedStyle(el);
    if (cs.overflowX !== "visible" && el.scrollWidth > el.clientWidth + 1 && el.textContent.trim()) {
      out.push(`${name(el)} "${el.textContent.trim().slice(0, 40)}" is clipped (${el.scrollWidth} > ${el.clientWidth})`);
    }
  }
  for (const card of tab.querySelectorAll(".settings-card")) {
    const edges = [...card.querySelectorAll(".form-row.inline")]
      .filter((row) => row.getClientRects().length > 0 && row.closest(".settings-card") === card)
      .map((row) => row.lastElementChild.getBoundingClientRect())
      .map((r) => `${Math.round(r.left)}..${Math.round(r.right)}`);
    if (new Set(edges).size > 1) out.push(`controls of ${card.id || card.className} do not line up: ${edges.join(", ")}`);
  }
  return out;
}

async function nothingCutOrOverflowing(page) {
  const found = [];
  const cut = [];
  for (const tab of TABS) {
    await page.click(`.settings-tab-btn[data-tab="${tab}"]`);
    await page.waitForTimeout(260);
    for (const line of await page.evaluate(overflowingElements)) found.push(`${tab}: ${line}`);
    for (const line of await page.evaluate(cutTexts)) cut.push(`${tab}: ${line}`);
  }
  equal(found, [], "elements wider than their container");
  equal(cut, [], "texts cut or controls out of line");
  await noScriptErrors(page);
}

const SCENARIOS = {
  async "starts the tabs in order and waits for the account tab's token read"(page) {
    const log = await callLog(page, { all: true });
    const index = (pred, what) => {
      const i = log.findIndex(pred);
      check(i >= 0, `no call for ${what}`);
      return i;
    };
    const gets = log.map((c, i) => [c, i]).filter(([c]) => c.cmd === "get_settings").map(([, i]) => i);
    const order = [
      ["title", index((c) => c.cmd === "plugin:window|set_title", "title")],
      ["s- poll", index((c) => c.cmd === "get_ipc_connected", "s- poll")],
      ["o- poll", log.findIndex((c, i) => c.cmd === "get_ipc_connected" && i > index((x) => x.cmd === "get_ipc_connected", "s-"))],
      ["audio", index((c) => c.cmd === "list_audio_devices", "audio")],
      ["subtitle", index((c) => c.cmd === "get_subtitle_style", "subtitle")],
      ["ai", gets[2]],
      ["translation", gets[3]],
      ["account", index((c) => c.cmd === "get_auth_token", "account")],
      ["history", gets[4]],
      ["overview", index((c) => c.cmd === "get_subtitle_history" && c.args.limit === 5, "overview")],
      ["general", index((c) => c.cmd === "plugin:app|version", "general")],
    ];
    for (let i = 1; i < order.length; i++) check(order[i - 1][1] < order[i][1], `${order[i - 1][0]} before ${order[i][0]}: ${JSON.stringify(order)}`);
    const token = log.find((c) => c.cmd === "get_auth_token");
    const after = log.filter((c) => c.t > token.t && c.t < token.done).map((c) => c.cmd);
    for (const cmd of after) check(!["get_subtitle_history", "plugin:app|version"].includes(cmd), `${cmd} ran before the token read was answered`);
    equal(log.filter((c) => c.cmd === "get_ipc_connected").length, 2, "one poll per prefix");
    equal((await calls(page, "set_auth_token"))[0], { token: TOKEN }, "stored token used again");
    equal(await calls(page, "apply_hosted_asr_config"), [{ token: TOKEN }], "hosted config applied with it");
    equal(await text(page, "#account-status-text"), "已登录", "signed in");
    equal(await page.$eval("#account-details", (e) => e.hidden), false, "details shown");
    equal(await activeTab(page), "overview", "overview stays first with a token");
    await noScriptErrors(page);
  },

  async "without a token the account tab comes first and reads not signed in"(page) {
    equal(await activeTab(page), "account", "account tab active");
    check(await page.isVisible("#settings-tab-account"), "account content shown");
    equal(await text(page, "#account-status-text"), "未登录：请点击下方按钮获取 Token", "status line");
    equal(await page.getAttribute("#account-status-text", "class"), "status-value warning", "warning class");
    equal(await calls(page, "set_auth_token"), [], "nothing stored");
    equal(await text(page, "#account-msg"), "未登录，请重新登录", "device load failure mapped");
    await noScriptErrors(page);
  },

  async "the tab list moves with the arrows, Home and End, and wraps"(page) {
    await page.focus('.settings-tab-btn[data-tab="overview"]');
    const press = async (key, expected) => {
      await page.keyboard.press(key);
      equal(await activeTab(page), expected, `after ${key}`);
      equal(await page.evaluate(() => document.activeElement?.dataset.tab), expected, `focus after ${key}`);
      check(await page.isVisible(`#settings-tab-${expected}`), `${expected} content shown`);
    };
    await press("ArrowUp", "general");
    await press("ArrowDown", "overview");
    await press("ArrowDown", "account");
    await press("End", "general");
    await press("ArrowDown", "overview");
    await press("Home", "overview");
    await press("ArrowRight", "overview");
    await press("ArrowLeft", "overview");
    await clearCalls(page);
    await page.click('.settings-tab-btn[data-tab="history"]');
    await page.click('.settings-tab-btn[data-tab="overview"]');
    equal(
      (await callLog(page)).filter((c) => c.cmd === "get_subtitle_history").map((c) => c.args),
      [{ limit: 100 }, { limit: 5 }],
      "activation reloads the history lists",
    );
    equal(await page.locator(".settings-tab-content.active").count(), 1, "one content active");
    await noScriptErrors(page);
  },

  async "a language switch rewrites the title, tiles, account line and lists"(page) {
    await emit(page, "settingsClosed");
    await page.click('.settings-tab-btn[data-tab="general"]');
    await clearCalls(page);
    await page.selectOption("#ui-language", "en");
    await waitText(page, "#o-ipc-status", "Connected");
    await waitText(page, "#o-history-list .history-item:first-child .history-source", "Good evening, everyone.");
    const log = await callLog(page, { all: true });
    equal(
      log.filter((c) => c.cmd === "plugin:window|set_title").map((c) => c.args.title),
      ["Settings - Tessivane", "Settings - Tessivane"],
      "title from the language event and from the tab",
    );
    equal(log.filter((c) => c.cmd === "get_ipc_connected").length, 2, "both prefixes polled once");
    equal(
      log.filter((c) => c.cmd === "get_subtitle_history").map((c) => c.args),
      [{ limit: 100 }, { limit: 5 }],
      "both history lists reloaded",
    );
    equal(await calls(page, "save_settings"), [{ settings: { language: "en" } }], "language saved");
    equal(await text(page, "#account-status-text"), "Logged in", "account line");
    equal(await text(page, "#account-token-toggle"), "Show", "toggle label");
    equal(await text(page, ".device-current"), "Current device", "device badge");
    equal(await text(page, ".device-item:first-child .device-revoke-btn"), "Log out this device", "revoke label");
    equal(await text(page, '.local-model-item[data-id="faster-whisper-tiny"] .local-model-meta'), "Downloaded · 74.0 MB", "models list");
    equal(await text(page, '.settings-tab-btn[data-tab="ai-service"] span'), "AI Service", "tab label");
    equal(await page.evaluate(() => document.documentElement.lang), "en", "root lang");
    await page.waitForTimeout(5300);
    equal((await calls(page, "get_ipc_connected")).length, 2, "no timer added while the panel is closed");
    await noScriptErrors(page);
  },

  async "the quick save sends its patch and stops at the first failure"(page) {
    await page.selectOption("#o-target-lang", "ja");
    await page.selectOption("#o-translation-provider", "deepseek");
    await page.selectOption("#o-asr-provider", "openai_realtime");
    await clearCalls(page);
    await page.click("#o-save-quick-btn");
    await waitText(page, "#o-quick-msg", "保存成功");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["save_settings", { settings: { translation: { target_language: "ja", provider: "deepseek" }, asr: { provider: "openai_realtime" } } }],
        ["reload_translation_config", {}],
        ["reload_asr_config", {}],
      ],
      "call log",
    );
    await setAnswer(page, "reload_translation_config", { __fail: "backend not connected" });
    await clearCalls(page);
    await page.click("#o-save-quick-btn");
    await waitText(page, "#o-quick-msg", "错误: backend not connected");
    equal((await callLog(page)).map((c) => c.cmd), ["save_settings", "reload_translation_config"], "stopped at the failure");
    equal(await page.getAttribute("#o-quick-msg", "class"), "form-msg error", "error kind");
    await noScriptErrors(page);
  },

  async "the hosted provider's save keeps the stored session and sends only its own two fields"(page) {
    equal(await page.inputValue("#s-asr-threshold"), "33", "slider from 0.333");
    equal(await text(page, "#s-asr-threshold-value"), "0.33", "threshold label");
    await page.click('.settings-tab-btn[data-tab="ai-service"]');
    await page.waitForFunction(() => document.querySelectorAll("#s-asr-gateway-region option").length === 3);
    equal(await page.inputValue("#s-asr-gateway-region"), "sg", "saved region selected");
    equal(
      await page.$$eval("#s-asr-gateway-region option", (o) => o.map((x) => [x.value, x.textContent])),
      [["jp", "Tokyo (38ms)"], ["sg", "Singapore"], ["usw", "US West"]],
      "region options",
    );
    await clearCalls(page);
    await page.click("#s-save-asr-btn");
    await waitText(page, "#s-asr-msg", "保存成功");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        [
          "save_settings",
          {
            settings: {
              asr: {
                provider: "tessivane_gateway",
                language: "ja",
                vad: { low_latency: true },
                tessivane_gateway: { turn_detection_threshold: 0.33, region: "sg" },
              },
            },
          },
        ],
        ["get_auth_token", {}],
        ["apply_hosted_asr_config", { token: TOKEN }],
        ["reload_asr_config", {}],
      ],
      "call log",
    );
    await setAnswer(page, "get_auth_token", "");
    await clearCalls(page);
    await page.click("#s-save-asr-btn");
    await waitCalls(page, "reload_asr_config");
    equal((await callLog(page)).map((c) => c.cmd), ["save_settings", "get_auth_token", "reload_asr_config"], "no session without a token");
    await noScriptErrors(page);
  },

  async "provider key fields are hidden secrets and only their lengths are logged"(page) {
    await page.click('.settings-tab-btn[data-tab="ai-service"]');
    const types = await page.$$eval('#settings-panel input[id*="key"], #settings-panel input[id*="secret"], #account-token', (els) =>
      els.map((e) => [e.id, e.type]),
    );
    check(types.length >= 10, `secret fields: ${types.length}`);
    for (const [id, type] of types) equal(type, "password", id);
    equal(await page.inputValue("#s-api-key"), OPENAI_KEY, "key loaded");
    await page.click('.secret-toggle[data-secret-for="s-api-key"]');
    equal(await page.getAttribute("#s-api-key", "type"), "text", "shown on request");
    equal(await text(page, '.secret-toggle[data-secret-for="s-api-key"]'), "隐藏", "hide label");
    await page.click('.secret-toggle[data-secret-for="s-api-key"]');
    equal(await page.getAttribute("#s-api-key", "type"), "password", "hidden again");
    const attrs = await page.evaluate(([a, b]) => {
      const hits = [];
      for (const el of document.querySelectorAll("*"))
        for (const at of el.attributes) if (at.value.includes(a) || at.value.includes(b)) hits.push(`${el.tagName}.${at.name}`);
      return hits;
    }, [TOKEN, OPENAI_KEY]);
    equal(attrs, [], "no secret in an attribute");
    equal(page.consoleLines.filter((l) => l.includes(TOKEN) || l.includes(OPENAI_KEY)), [], "no secret in the console");
    check(page.consoleLines.some((l) => l.includes(`stored token length: ${TOKEN.length}`)), "token length logged");
    equal((await calls(page, "frontend_log")).filter((c) => JSON.stringify(c).includes(TOKEN)), [], "no secret in the program's log");
    await noScriptErrors(page);
  },

  async "the translation save is flat, fills defaults only into empty fields, and local servers send not-needed"(page) {
    await page.click('.settings-tab-btn[data-tab="ai-service"]');
    equal(await page.inputValue("#s-api-base-url"), "https://api.openai.com/v1", "saved address");
    await page.fill("#s-api-model", "");
    await page.selectOption("#s-translation-provider", "deepseek");
    equal(await page.inputValue("#s-api-base-url"), "https://api.openai.com/v1", "a filled field keeps its text");
    equal(await page.inputValue("#s-api-model"), "deepseek-chat", "an empty field takes the default");
    await page.selectOption("#s-translation-provider", "ollama");
    await page.fill("#s-api-base-url", "");
    await page.selectOption("#s-translation-provider", "lm_studio");
    await page.selectOption("#s-translation-provider", "ollama");
    check(await page.isHidden("#s-api-key-row"), "no key row for a local server");
    await page.fill("#s-api-model", "  qwen2.5 ");
    await page.selectOption("#s-target-lang", "ja");
    await clearCalls(page);
    await page.click("#s-save-settings-btn");
    await waitText(page, "#s-settings-msg", "保存成功");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        [
          "save_settings",
          {
            settings: {
              target_language: "ja",
              provider: "ollama",
              ollama: { base_url: "http://localhost:1234/v1", api_key: "not-needed", model: "qwen2.5", target_language: "ja" },
            },
          },
        ],
        ["reload_translation_config", {}],
      ],
      "ollama save (the address kept from LM Studio's default)",
    );
    await page.selectOption("#s-translation-provider", "none");
    for (const row of ["s-base-url-row", "s-model-row", "s-api-key-row"]) check(await page.isHidden("#" + row), `${row} hidden`);
    await setAnswer(page, "save_settings", { __fail: "invalid settings" });
    await clearCalls(page);
    await page.click("#s-save-settings-btn");
    await waitText(page, "#s-settings-msg", "错误: invalid settings");
    equal((await callLog(page)).map((c) => c.cmd), ["save_settings"], "nothing reloaded after a failed save");
    equal((await callLog(page))[0].args, { settings: { target_language: "ja", provider: "none" } }, "none sends two keys");
    await noScriptErrors(page);
  },

  async "regions that cannot be loaded leave one automatic choice and the network warning"(page) {
    await page.click('.settings-tab-btn[data-tab="ai-service"]');
    await waitText(page, "#s-asr-msg", "网络错误，请检查网络连接");
    equal(await page.getAttribute("#s-asr-msg", "class"), "form-msg warning", "warning kind");
    equal(await page.$$eval("#s-asr-gateway-region option", (o) => o.map((x) => [x.value, x.textContent])), [["auto", "自动选择"]], "options");
    equal(await page.inputValue("#s-asr-gateway-region"), "auto", "auto chosen");
    check(!(await page.isDisabled("#s-asr-gateway-region")), "list enabled again");
    await noScriptErrors(page);
  },

  async "model rows follow download, verify, extract and install, and delete takes a second click within 3 s"(page) {
    await page.click('.settings-tab-btn[data-tab="ai-service"]');
    const meta = '.local-model-item[data-id="faster-whisper-base"] .local-model-meta';
    equal(await text(page, meta), "未下载 · 138.5 MB", "size text");
    check(await page.isVisible("#s-asr-model-required-hint"), "required hint for base");
    check(await page.evaluate(() => document.getElementById("s-asr-local-models-card").classList.contains("highlight")), "card highlighted");
    await page.click('.local-model-item[data-id="faster-whisper-base"] button[data-action="download"]');
    equal(await calls(page, "download_model"), [{ id: "faster-whisper-base" }], "download asked");
    await waitText(page, meta, "下载中… · 138.5 MB");
    check(await page.isHidden("#s-asr-model-required-hint"), "hint gone while downloading");
    const id = "faster-whisper-base";
    await emit(page, "model-download-progress", { id, status: "downloading", downloaded_bytes: 72608766, total_bytes: 145217532, error: null });
    await waitText(page, meta, "下载中 50% · 138.5 MB");
    equal(await page.$eval('.local-model-item[data-id="faster-whisper-base"] .usage-fill', (e) => e.style.width), "50%", "bar width");
    await emit(page, "model-download-progress", { id, status: "verifying", downloaded_bytes: 145217532, total_bytes: 145217532, error: null });
    await waitText(page, meta, "校验中… · 138.5 MB");
    await emit(page, "model-download-progress", { id, status: "extracting", downloaded_bytes: 145217532, total_bytes: 145217532, error: null });
    await waitText(page, meta, "解压中… · 138.5 MB");
    const installed = { ...MODELS, models: MODELS.models.map((m) => (m.id === id ? { ...m, installed: true } : m)) };
    await setAnswer(page, "get_local_models_state", installed);
    await emit(page, "model-download-progress", { id, status: "done", downloaded_bytes: 145217532, total_bytes: 145217532, error: null });
    await waitText(page, meta, "已下载 · 138.5 MB");

    // The arm's 3 s run on a paused clock, so a slow machine cannot stretch them.
    await pauseTimeouts(page);
    const tiny = '.local-model-item[data-id="faster-whisper-tiny"] button[data-action="delete"]';
    const vad = '.local-model-item[data-id="silero-vad"] button';
    await page.click(tiny);
    await waitText(page, tiny, "确认删除");
    await page.click(vad);
    await waitText(page, tiny, "删除");
    await waitText(page, vad, "确认删除");
    await advanceTimeouts(page, 2999);
    equal(await text(page, vad), "确认删除", "still armed just before 3 s");
    await advanceTimeouts(page, 1);
    await waitText(page, vad, "删除");
    await page.click(tiny);
    await advanceTimeouts(page, 2999);
    await page.click(tiny);
    await waitCalls(page, "delete_model");
    equal(await calls(page, "delete_model"), [{ id: "faster-whisper-tiny" }], "second click deletes");

    await emit(page, "model-download-progress", { id: "silero-vad", status: "error", downloaded_bytes: 0, total_bytes: null, error: "digest mismatch" });
    await waitText(page, '.local-model-item[data-id="silero-vad"] .local-model-error', "下载失败: digest mismatch");
    await noScriptErrors(page);
  },

  async "sign-in reads the stored token again and loads the account"(page) {
    await setAnswer(page, "get_auth_token", TOKEN);
    await setAnswer(page, "get_user_devices", [{ id: "dev-9", name: "This PC", current: true, last_active_at: "now" }]);
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click("#account-login-btn");
    await waitText(page, "#account-msg", "成功");
    await waitText(page, ".device-name", "This PC当前设备");
    equal(
      (await callLog(page)).map((c) => c.cmd),
      ["start_desktop_login", "get_auth_token", "get_user_devices", "get_invite_code"],
      "call log",
    );
    equal(await page.inputValue("#account-token"), TOKEN, "field holds the stored token");
    equal(await page.getAttribute("#account-token", "type"), "password", "still hidden");
    equal(await text(page, "#account-status-text"), "已登录", "signed in");
    equal(await text(page, "#account-invite-count"), "已邀请 3 人", "invite count");
    await setAnswer(page, "start_desktop_login", { __fail: "login timed out waiting for callback" });
    await page.click("#account-login-btn");
    await waitText(page, "#account-msg", "错误: login timed out waiting for callback");
    await noScriptErrors(page);
  },

  async "a waiting sign-in says what it waits for, offers its address and can be cancelled"(page) {
    const url = "https://signin.invalid/desktop-auth?redirect_uri=http%3A%2F%2Flocalhost%3A18765%2Fcallback&state=" + "S".repeat(43) + "&auto=1";
    await setAnswer(page, "start_desktop_login", { __delay: 60000, value: null });
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click("#account-login-btn");
    await emit(page, "desktop-login-waiting", { browser_opened: false, url });
    await page.waitForSelector("#account-login-waiting", { state: "visible" });
    equal(await text(page, "#account-login-waiting-text"), "未找到可以打开网页的程序。请在浏览器中打开以下地址完成登录：", "no-browser text");
    equal(await page.inputValue("#account-login-url"), url, "address offered");
    const fits = await page.evaluate(() => {
      const box = document.getElementById("account-login-waiting").getBoundingClientRect();
      const tab = document.getElementById("settings-tab-account").getBoundingClientRect();
      return box.left >= tab.left && box.right <= tab.right + 0.5;
    });
    check(fits, "the waiting box stays inside the tab");
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, "settings-account-waiting.png") });
    await page.click("#account-cancel-login-btn");
    await waitText(page, "#account-msg", "已取消登录");
    equal((await calls(page, "cancel_desktop_login")).length, 1, "cancel sent");
    equal(await page.isVisible("#account-login-waiting"), false, "box gone");
    await noScriptErrors(page);
  },

  async "revoking a device removes its row, and a failure shows the mapped error"(page) {
    await page.click('.settings-tab-btn[data-tab="account"]');
    await clearCalls(page);
    await page.click('.device-item[data-device-id="dev-2"] .device-revoke-btn');
    await page.waitForSelector('.device-item[data-device-id="dev-2"]', { state: "detached" });
    equal(await callLog(page).then((l) => l.map((c) => [c.cmd, c.args])), [["revoke_device", { deviceId: "dev-2" }]], "call log");
    await setAnswer(page, "revoke_device", { __fail: "server error: 502 Bad Gateway" });
    await page.click('.device-item[data-device-id="dev-1"] .device-revoke-btn');
    await waitText(page, "#account-msg", "服务器错误，请稍后再试");
    equal(await page.locator(".device-item").count(), 1, "the row stays");
    equal(await text(page, '.device-item[data-device-id="dev-1"] .device-revoke-btn'), "退出此设备", "button restored");
    check(!(await page.isDisabled('.device-item[data-device-id="dev-1"] .device-revoke-btn')), "button enabled again");
    await noScriptErrors(page);
  },

  async "a device id holding markup is shown as text and creates no element"(page) {
    await page.click('.settings-tab-btn[data-tab="account"]');
    equal(await page.locator("#account-devices-list img").count(), 0, "no image element");
    equal(await page.locator("img").count(), 0, "none anywhere");
    equal(await page.getAttribute(".device-item", "data-device-id"), XSS, "id kept as an attribute value");
    equal(await text(page, ".device-item .device-name"), XSS, "name shown as text");
    equal(await text(page, ".device-item .device-meta"), XSS, "meta shown as text");
    equal(await text(page, "#account-invite-code"), XSS, "invite code as text");
    await clearCalls(page);
    await page.click(".device-revoke-btn");
    await waitCalls(page, "revoke_device");
    equal(await calls(page, "revoke_device"), [{ deviceId: XSS }], "the id sent back unchanged");
    equal(page.dialogs, [], "no script ran");
    await noScriptErrors(page);
  },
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

  async "in the dark theme only the chosen display-mode radio shows a dot; the others are dark rings"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    await page.waitForTimeout(300);
    const centre = async (value) => {
      const box = await page.locator(`input[name="s-display-mode"][value="${value}"]`).boundingBox();
      return pixel(page, box.x + box.width / 2, box.y + box.height / 2);
    };
    const accent = (c) => c[2] > 180 && c[2] - Math.max(c[0], c[1]) > 60;
    const dark = (c) => Math.max(c[0], c[1], c[2]) < 80;
    for (const chosen of ["both", "translated"]) {
      await page.click(`input[name="s-display-mode"][value="${chosen}"]`);
      await page.waitForTimeout(200);
      for (const value of ["both", "source", "translated"]) {
        const c = await centre(value);
        if (value === chosen) check(accent(c), `${value} chosen: centre ${c} is not the accent`);
        else check(dark(c), `${value} not chosen: centre ${c} is not dark`);
      }
    }
  },

  async "quick slider moves send one style edit after 400 ms, and Apply sends the pending edit first"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    await clearCalls(page);
    const move = (id, value) =>
      page.$eval(
        id,
        (el, v) => {
          el.value = String(v);
          el.dispatchEvent(new Event("input", { bubbles: true }));
        },
        value,
      );
    const lastMove = await page.$eval("#s-font-size", (el) => {
      for (const v of [30, 32, 34]) {
        el.value = String(v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return performance.now();
    });
    equal(await text(page, "#s-font-size-value"), "34px", "label follows at once");
    await waitCalls(page, "apply_subtitle_style");
    await page.waitForTimeout(450);
    equal(await calls(page, "apply_subtitle_style"), [{ style: { font_size: 34 } }], "one edit with the last size");
    const sentAt = (await callLog(page)).find((c) => c.cmd === "apply_subtitle_style").t;
    check(sentAt - lastMove >= 399, `sent ${Math.round(sentAt - lastMove)} ms after the last move`);
    await waitText(page, "#s-style-msg", "已应用");

    await move("#s-bg-opacity", 5);
    equal(await text(page, "#s-bg-opacity-value"), "8%", "opacity label");
    await page.fill("#s-win-height", "200");
    await setAnswer(page, "get_subtitle_window_size", { width: 1000, height: 200 });
    await clearCalls(page);
    await page.click("#s-save-style-btn");
    await waitCalls(page, "get_subtitle_window_size");
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["apply_subtitle_style", { style: { bg_opacity: 8 } }],
        [
          "apply_subtitle_style",
          {
            style: {
              font_size: 34,
              font_color: "#f1c40f",
              show_source: true,
              show_translated: true,
              hide_delay_ms: 5000,
              bg_opacity: 5,
              multi_line_enabled: true,
              multi_line_count: 3,
            },
          },
        ],
        ["set_subtitle_window_size", { width: 1000, height: 200 }],
        ["get_subtitle_window_size", {}],
      ],
      "partial edit, full style, window size, the size as applied",
    );
    await waitText(page, "#s-style-msg", "已应用");
    await page.waitForTimeout(500);
    equal((await calls(page, "apply_subtitle_style")).length, 2, "the pending edit was taken, not sent again");
    await page.selectOption("#s-multi-line-count", "4");
    equal(await page.inputValue("#s-win-height"), "210", "height raised for four lines");
    await noScriptErrors(page);
  },

  async "the largest font in the default window says under the window size that a taller window is needed"(page) {
    await page.click('.settings-tab-btn[data-tab="subtitle"]');
    if (await page.isChecked("#s-multi-line")) await page.click("#s-multi-line");
    await page.fill("#s-win-height", "120");
    await page.$eval("#s-font-size", (el) => {
      el.value = el.max;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    check(await page.isVisible("#s-font-height-hint"), "hint shown at the largest font");
    check((await text(page, "#s-font-height-hint")).includes("154"), `hint names the height: ${await text(page, "#s-font-height-hint")}`);
    await page.locator("#settings-tab-subtitle").screenshot({ path: join(ARTIFACTS, "settings_subtitle_font_height_hint.png") });
    await page.fill("#s-win-height", "160");
    check(!(await page.isVisible("#s-font-height-hint")), "no hint once the window is tall enough");
    await page.$eval("#s-font-size", (el) => {
      el.value = "24";
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.fill("#s-win-height", "120");
    check(!(await page.isVisible("#s-font-height-hint")), "no hint at the default size");
    await noScriptErrors(page);
  },

  async "the history list draws long lists virtually, searches, copies, deletes and exports"(page) {
    await page.click('.settings-tab-btn[data-tab="history"]');
    await page.waitForSelector("#s-history-list .history-viewport");
    const drawn = () => page.$$eval("#s-history-list .history-visible .history-item", (rows) => rows.map((r) => Number(r.dataset.historyId)));
    equal(await page.$eval("#s-history-list .history-viewport", (v) => v.clientHeight), 420, "viewport height");
    equal(await page.$eval("#s-history-list .history-spacer", (v) => v.style.height), "3200px", "spacer for 40 rows");
    equal(await drawn(), [0, 1, 2, 3, 4, 5, 6, 7, 8], "rows at offset 0");
    await page.$eval("#s-history-list .history-viewport", (v) => v.scrollTo(0, 800));
    await page.waitForFunction(() => document.querySelector("#s-history-list .history-visible").style.transform === "translateY(640px)");
    equal(await drawn(), [8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18], "rows at offset 800");
    equal(await text(page, "#s-history-count"), "已记录 40 条", "count");

    await page.fill("#s-history-search", "LINE 1");
    equal(await text(page, "#s-history-count"), "已记录 11 条", "filtered count");
    check(!(await page.isVisible("#s-history-list .history-viewport")), "a short result is a plain list");
    await page.fill("#s-history-search", "nothing matches");
    equal(await text(page, "#s-history-count"), "已记录 0 条", "zero while nothing matches");
    equal(await text(page, "#s-history-list"), "暂无历史记录", "empty text");
    await page.fill("#s-history-search", "line 12");

    await page.hover('#s-history-list .history-item[data-history-id="12"]');
    await page.click('#s-history-list .history-item[data-history-id="12"] .history-copy-btn');
    equal(await page.evaluate(() => window.__clipboard), ["译文 12"], "translation copied");
    check(await page.$eval('#s-history-list .history-item[data-history-id="12"] .history-copy-btn', (b) => b.classList.contains("copied")), "copied state");
    await page.waitForTimeout(1600);
    check(
      !(await page.$eval('#s-history-list .history-item[data-history-id="12"] .history-copy-btn', (b) => b.classList.contains("copied"))),
      "copied state gone after 1.5 s",
    );

    await clearCalls(page);
    await page.hover('#s-history-list .history-item[data-history-id="12"]');
    await page.click('#s-history-list .history-item[data-history-id="12"] .history-delete-btn');
    await page.waitForSelector('#s-history-list .history-item[data-history-id="12"]', { state: "detached" });
    equal(await calls(page, "delete_subtitle_history"), [{ id: 12 }], "delete by id");
    equal(await text(page, "#s-history-count"), "已记录 0 条", "count after delete");
    equal(await calls(page, "get_subtitle_history"), [], "no reload");

    await page.selectOption("#s-export-format", "json");
    await clearCalls(page);
    await page.click("#s-export-history-btn");
    await waitText(page, "#s-history-msg", "已导出到所选位置");
    const today = new Date().toISOString().slice(0, 10);
    equal(
      (await callLog(page)).map((c) => [c.cmd, c.args]),
      [
        ["export_subtitle_history", { format: "json" }],
        ["plugin:dialog|save", { defaultPath: `tessivane_history_${today}.json`, filters: [{ name: "JSON", extensions: ["json"] }] }],
        ["plugin:fs|write_text_file", { path: "/home/u/Downloads/h.json", contents: '[{"id":1}]' }],
      ],
      "export written through the dialog",
    );
    // A failed direct save says why: the write scope's refusal in words, else the shell's text.
    for (const [dialog, write, message] of [
      ["/home/u/h.json", { __fail: "forbidden path: /home/u/h.json" }, "直接保存失败，导出内容已复制到剪贴板: 所选位置不在允许的文件夹（下载、文档、桌面）内"],
      [
        "/home/u/Downloads/h.json",
        { __fail: "failed to write /home/u/Downloads/h.json: No space left on device" },
        "直接保存失败，导出内容已复制到剪贴板: failed to write /home/u/Downloads/h.json: No space left on device",
      ],
      [{ __fail: "no display" }, null, "直接保存失败，导出内容已复制到剪贴板: no display"],
    ]) {
      await setAnswer(page, "plugin:dialog|save", dialog);
      await setAnswer(page, "plugin:fs|write_text_file", write);
      await page.evaluate(() => (window.__clipboard = []));
      await page.click("#s-export-history-btn");
      await waitText(page, "#s-history-msg", message);
      equal(await page.evaluate(() => window.__clipboard.at(-1)), '[{"id":1}]', "export on the clipboard");
      equal(await page.getAttribute("#s-history-msg", "class"), "form-msg warning", "warning kind");
    }
    await noScriptErrors(page);
  },

  async "the shortcut recorder spells key presses and saves them"(page) {
    await page.click('.settings-tab-btn[data-tab="general"]');
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Shift+L", "loaded");
    await page.focus("#shortcut-toggle-overlay");
    await clearCalls(page);
    const cases = [
      ["Shift", "Ctrl+Shift+S", 0],
      ["Control", "Ctrl+Shift+S", 0],
      ["Control+Shift+L", "Ctrl+Shift+L", 1],
      ["Alt+F5", "Alt+F5", 2],
      ["Control+F12", "Ctrl+F12", 3],
      ["Control+Space", "Ctrl+Space", 4],
      ["Control+Alt+ArrowUp", "Ctrl+Alt+Up", 5],
      ["Control+Shift+KeyS", "Ctrl+Shift+S", 6],
    ];
    for (const [keys, expected, saves] of cases) {
      await page.keyboard.press(keys);
      equal(await page.inputValue("#shortcut-toggle-overlay"), expected, `${keys} in the field`);
      equal((await calls(page, "save_shortcuts")).length, saves, `saves after ${keys}`);
    }
    equal((await calls(page, "save_shortcuts")).at(-1), { toggleOverlay: "Ctrl+Shift+S", toggleLock: "Ctrl+Shift+L" }, "saved pair");
    await waitText(page, "#shortcut-msg", "保存成功");
    // Typed by hand: Shift gives the capitals and the plus signs; Tab leaves the field and saves
    // the text; Shift+Tab comes back and records nothing.
    await page.fill("#shortcut-toggle-overlay", "");
    for (const ch of "Alt+Shift+O") {
      await page.keyboard.press(ch === "+" ? "Shift+Equal" : ch >= "A" && ch <= "Z" ? `Shift+Key${ch}` : `Key${ch.toUpperCase()}`);
    }
    equal(await page.inputValue("#shortcut-toggle-overlay"), "Alt+Shift+O", "typed by hand");
    equal((await calls(page, "save_shortcuts")).length, 6, "nothing saved while typing");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-lock"), "Tab moves to the next field");
    await waitCalls(page, "save_shortcuts", 7);
    equal((await calls(page, "save_shortcuts")).at(-1), { toggleOverlay: "Alt+Shift+O", toggleLock: "Ctrl+Shift+L" }, "typed pair");
    await page.keyboard.press("Shift+Tab");
    check(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-overlay"), "Shift+Tab moves back");
    equal((await calls(page, "save_shortcuts")).length, 7, "Tab and Shift+Tab record nothing");
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Shift+L", "lock field unchanged");
    await page.keyboard.press("Escape");
    equal(await calls(page, "close_settings_panel"), [], "Escape in the field does not close the panel");
    check(!(await page.evaluate(() => document.activeElement?.id === "shortcut-toggle-overlay")), "the field was left");
    await setAnswer(page, "save_shortcuts", { __fail: "shortcuts must differ" });
    await page.focus("#shortcut-toggle-lock");
    await page.keyboard.press("Control+Shift+S");
    await waitText(page, "#shortcut-msg", "快捷键无效: shortcuts must differ");
    await page.keyboard.press("Control+Escape");
    await waitCalls(page, "close_settings_panel");
    equal(await page.inputValue("#shortcut-toggle-lock"), "Ctrl+Escape", "Ctrl+Escape recorded");
    await noScriptErrors(page);
  },

  async "feedback goes with its category, and the crash-report switch saves its key"(page) {
    await page.click('.settings-tab-btn[data-tab="support"]');
    check(await page.isChecked("#support-crash-reports"), "crash reports on when missing");
    await page.selectOption("#feedback-category", "performance");
    await page.fill("#feedback-text", "Subtitles lag behind the video.");
    await clearCalls(page);
    await page.click("#feedback-submit-btn");
    await waitText(page, "#feedback-msg", "成功");
    equal(await calls(page, "submit_feedback"), [{ comment: "Subtitles lag behind the video.", category: "performance" }], "feedback");
    equal(await page.inputValue("#feedback-text"), "", "text area emptied");
    await setAnswer(page, "submit_feedback", { __fail: "feedback upload error: 503" });
    await page.fill("#feedback-text", "again");
    await page.click("#feedback-submit-btn");
    await waitText(page, "#feedback-msg", "错误: feedback upload error: 503");
    equal(await page.inputValue("#feedback-text"), "again", "text kept after a failure");

    await page.click("#support-crash-reports");
    await waitCalls(page, "save_settings");
    equal(await calls(page, "save_settings"), [{ settings: { crash_reports_enabled: false } }], "switch saved");
    await setAnswer(page, "save_settings", { __fail: "disk full" });
    await page.click("#support-crash-reports");
    await waitCalls(page, "save_settings", 2);
    await page.waitForTimeout(100);
    check(!(await page.isChecked("#support-crash-reports")), "switch put back after a failed save");
    await noScriptErrors(page);
  },

  async "diagnostics fill one row per check, the banner for silent audio, and copy the report"(page) {
    await page.click('.settings-tab-btn[data-tab="support"]');
    check(await page.isHidden("#diagnostics-list"), "list hidden before the first run");
    await page.click("#support-diagnostics-btn");
    await page.waitForSelector("#diagnostics-list .diagnostics-item");
    equal(await calls(page, "run_diagnostics"), [{}], "one run");
    equal(
      await page.$$eval(".diagnostics-item", (r) => r.map((x) => [x.querySelector(".diagnostics-name").textContent, x.className])),
      [
        ["network", "diagnostics-item ok"],
        ["ipc", "diagnostics-item ok"],
        ["audio", "diagnostics-item warn"],
        ["asr", "diagnostics-item fail"],
        ["translation", "diagnostics-item skipped"],
        ["backend", "diagnostics-item fail"],
      ],
      "rows",
    );
    equal(await text(page, ".diagnostics-banner"), "视频在放但没字幕？检测到 30 秒无音频输入", "banner");
    equal(await text(page, ".diagnostics-item.warn .diagnostics-status"), "警告", "warn pill");
    equal(await text(page, ".diagnostics-item:last-child .diagnostics-duration"), "0ms", "missing duration");
    equal(await text(page, "#support-diagnostics-btn"), "运行诊断", "button text back");
    await page.click("#support-copy-report-btn");
    await waitText(page, "#support-diagnostics-msg", "报告已复制到剪贴板");
    equal(await calls(page, "get_diagnostics_report"), [{ upload: false }], "report asked without upload");
    equal(await page.evaluate(() => window.__clipboard), ["Tessivane diagnostics report\nnetwork: ok"], "report copied");
    equal(await page.getAttribute('.legal-link[data-legal-path="/terms"]', "href"), "https://api.tessivane.invalid/terms", "terms link");
    await noScriptErrors(page);
  },
};

for (const language of ["zh-CN", "en", "ja", "ko"]) {
  SCENARIOS[`at 640x540 no element of any tab is wider than its container and no text is cut (${language})`] = nothingCutOrOverflowing;
}
// The narrowest window that puts labels and controls side by side, in the language of the longest choices.
SCENARIOS["at 900x640 side-by-side rows line up and cut no text (ja)"] = nothingCutOrOverflowing;

const OPTIONS = {
  "the audio save sends mode, output and input in turn and asks for a restart": {
    answers: { get_audio_settings: { input_device: "", output_device: "usb-headset", capture_mode: "loopback" } },
  },
  "the history list draws long lists virtually, searches, copies, deletes and exports": {
    answers: {
      get_subtitle_history: {
        items: Array.from({ length: 40 }, (_, i) => ({
          id: i,
          source_text: `Line ${i}`,
          translated_text: `译文 ${i}`,
          source_language: "en",
          target_language: "zh-CN",
          created_at: "2026-12-14T10:00:00Z",
        })),
        count: 40,
      },
      export_subtitle_history: { format: "json", content: '[{"id":1}]' },
      "plugin:dialog|save": "/home/u/Downloads/h.json",
    },
  },
  "diagnostics fill one row per check, the banner for silent audio, and copy the report": {
    answers: { run_diagnostics: DIAGNOSTICS, get_diagnostics_report: "Tessivane diagnostics report\nnetwork: ok" },
  },
  "starts the tabs in order and waits for the account tab's token read": {
    answers: { get_auth_token: { __delay: 400, value: TOKEN } },
  },
  "without a token the account tab comes first and reads not signed in": {
    answers: { get_auth_token: "", get_user_devices: { __fail: "not authenticated" }, get_invite_code: { __fail: "not authenticated" } },
  },
  "the hosted provider's save keeps the stored session and sends only its own two fields": {
    answers: {
      get_settings: {
        ...SETTINGS,
        asr: {
          provider: "tessivane_gateway",
          language: "ja",
          vad: { low_latency: true },
          tessivane_gateway: {
            session_token: "sess-old",
            gateway_url: "wss://gw.tessivane.invalid/v1",
            expires_at: "2026-12-14T09:00:00Z",
            region: "sg",
            turn_detection_threshold: 0.333,
          },
        },
      },
    },
  },
  "regions that cannot be loaded leave one automatic choice and the network warning": {
    answers: {
      get_settings: { ...SETTINGS, asr: { provider: "tessivane_gateway", tessivane_gateway: {} } },
      get_gateway_regions: { __fail: "network error: connection refused" },
    },
  },
  "a device id holding markup is shown as text and creates no element": {
    answers: {
      get_user_devices: [{ id: XSS, name: XSS, current: false, last_active_at: XSS }],
      get_invite_code: { code: XSS, invited_count: XSS, reward_amount: XSS },
    },
  },
};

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

for (const language of ["zh-CN", "en", "ja", "ko"]) {
  OPTIONS[`at 640x540 no element of any tab is wider than its container and no text is cut (${language})`] = {
    size: [640, 540],
    answers: { get_settings: { ...SETTINGS, language } },
  };
}
OPTIONS["at 900x640 side-by-side rows line up and cut no text (ja)"] = {
  size: [900, 640],
  answers: { get_settings: { ...SETTINGS, language: "ja" } },
};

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
