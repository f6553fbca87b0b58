// Browser tests of the AI service tab: the quick save, the providers' saves and secrets, regions
// and the local models.
import {
  advanceTimeouts,
  callLog,
  calls,
  check,
  clearCalls,
  emit,
  equal,
  noScriptErrors,
  pauseTimeouts,
  setAnswer,
  text,
  waitCalls,
  waitText,
} from "../harness.mjs";
import { TOKEN, OPENAI_KEY, SETTINGS, MODELS } from "./fixtures.mjs";

export const SCENARIOS = {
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
};

export const OPTIONS = {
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
};
