// Shared pieces of the browser tests: the built page served on 127.0.0.1, a fake native bridge
// with canned answers and a call log injected before load, and small assertion helpers.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const DIST = join(UI_DIR, "dist");
export const ARTIFACTS = resolve(UI_DIR, "../artifacts/ui");
export const WAIT_MS = 15000;

function newestSource(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newestSource(join(path, name))));
}

export function ensureBuilt() {
  const built = join(DIST, "index.html");
  const sources = Math.max(
    newestSource(join(UI_DIR, "src")),
    newestSource(join(UI_DIR, "index.html")),
    newestSource(join(UI_DIR, "overlay-page.ts")),
  );
  if (existsSync(built) && statSync(built).mtimeMs >= sources) return;
  execFileSync("npm", ["run", "build"], { cwd: UI_DIR, stdio: "inherit" });
}

const MIME = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export function serve() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const file = resolve(DIST, "." + (path === "/" ? "/index.html" : path));
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// Runs in the page before any page script: the native bridge and the clipboard, both logged. An
// answer is a value, {__fail: text} (rejects), {__delay: ms, value} (answers later) or
// {__seq: [answer, ...]} (one per call, the last one repeating). Tests change window.__answers.
export function installFakeBridge({ label, answers, language }) {
  if (language) Object.defineProperty(navigator, "language", { get: () => language });
  const handlers = {};
  window.__answers = answers;
  window.__calls = [];
  window.__clipboard = [];
  window.__clipboardFail = null;
  Object.defineProperty(navigator, "clipboard", {
    value: {
      writeText(text) {
        if (window.__clipboardFail) return Promise.reject(new Error(window.__clipboardFail));
        window.__clipboard.push(text);
        return Promise.resolve();
      },
    },
  });
  const settle = (entry, answer) => {
    if (answer && typeof answer === "object" && "__seq" in answer) {
      const seq = answer.__seq;
      return settle(entry, seq[Math.min(entry.n, seq.length - 1)]);
    }
    if (answer && typeof answer === "object" && "__delay" in answer) {
      return new Promise((ok) => setTimeout(ok, answer.__delay)).then(() => settle(entry, answer.value));
    }
    entry.done = performance.now();
    if (answer && typeof answer === "object" && "__fail" in answer) return Promise.reject(answer.__fail);
    return Promise.resolve(answer === undefined ? null : answer);
  };
  window.__TESSIVANE__ = {
    label,
    invoke(cmd, args = {}) {
      const n = window.__calls.filter((c) => c.cmd === cmd).length;
      const entry = { cmd, args: JSON.parse(JSON.stringify(args)), t: performance.now(), n };
      window.__calls.push(entry);
      if (cmd === "set_window_locked") window.__answers.get_window_locked = args.locked;
      return settle(entry, window.__answers[cmd]);
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    _dispatch(event, payload) {
      for (const handler of handlers[event] ?? []) handler({ event, payload });
    },
    holdFirstShow() {},
    viewReady() {},
    composited: true,
    paintedRegion() {},
    _setComposited() {},
  };
}

// The overlay page's start answers: the saved subtitle style and an unlocked window.
export const OVERLAY_ANSWERS = {
  get_subtitle_style: {
    font_size: 28,
    font_color: "#f1c40f",
    bg_opacity: 60,
    show_source: true,
    show_translated: true,
    hide_delay_ms: 2500,
    multi_line_enabled: false,
    multi_line_count: 3,
  },
  get_window_locked: false,
};

/** Opens the page under a window label with the fake bridge; resolves once `ready` holds. */
export async function openPage(context, baseUrl, { label, answers, language, colorScheme = "dark", ready }) {
  const page = await context.newPage();
  const errors = [];
  const consoleLines = [];
  const dialogs = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(installFakeBridge, { label, answers, language });
  // The overlay window has a page of its own, as in the program.
  await page.goto(baseUrl + (label === "overlay" ? "/overlay.html" : "/index.html"));
  await page.waitForFunction(ready, null, { timeout: WAIT_MS });
  page.errors = errors;
  page.consoleLines = consoleLines;
  page.dialogs = dialogs;
  return page;
}

export const emit = (page, event, payload = null) =>
  page.evaluate(([e, p]) => window.__TESSIVANE__._dispatch(e, p), [event, payload]);
export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
// Commands the page repeats on timers; call logs leave them out unless asked.
export const POLLED = ["get_audio_level", "get_ipc_connected", "get_backend_running"];
export const callLog = (page, { all = false } = {}) =>
  page.evaluate(([keepAll, polled]) => window.__calls.filter((c) => keepAll || !polled.includes(c.cmd)).map((c) => ({ ...c })), [all, POLLED]);
export const clearCalls = (page) => page.evaluate(() => (window.__calls.length = 0));
export const setAnswer = (page, cmd, answer) => page.evaluate(([c, a]) => (window.__answers[c] = a), [cmd, answer]);
export const text = (page, sel) => page.locator(sel).textContent();
export const css = (page, sel, prop) => page.$eval(sel, (el, p) => getComputedStyle(el).getPropertyValue(p), prop);

/** The colour [r, g, b, a] that the page shows at page point (x, y), read from a screenshot. */
export async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  return page.evaluate(async (bytes) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: "image/png" }));
    const ctx = new OffscreenCanvas(1, 1).getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    return [...ctx.getImageData(0, 0, 1, 1).data];
  }, [...png]);
}

export async function waitCss(page, sel, prop, expected) {
  await page
    .waitForFunction(([s, p, v]) => getComputedStyle(document.querySelector(s)).getPropertyValue(p) === v, [sel, prop, expected], {
      timeout: WAIT_MS,
    })
    .catch(async () => {
      throw new Error(`${sel} ${prop}: expected ${expected}, got ${await css(page, sel, prop)}`);
    });
}

/** Waits until the element's text is the expected one, failing with what it holds. */
export async function waitText(page, sel, expected) {
  await page
    .waitForFunction(([s, v]) => document.querySelector(s)?.textContent === v, [sel, expected], { timeout: WAIT_MS })
    .catch(async () => {
      throw new Error(`${sel}: expected text ${JSON.stringify(expected)}, got ${JSON.stringify(await page.locator(sel).textContent())}`);
    });
}

/** Waits until the fake bridge has seen at least n calls of cmd. */
export async function waitCalls(page, cmd, n = 1) {
  await page
    .waitForFunction(([c, k]) => window.__calls.filter((x) => x.cmd === c).length >= k, [cmd, n], { timeout: WAIT_MS })
    .catch(async () => {
      throw new Error(`${cmd}: expected ${n} calls, got ${(await calls(page, cmd)).length}`);
    });
}

/**
 * Stops the clock of this page's timeouts set from now on (the Playwright clock would stop the
 * whole context's): `advanceTimeouts(page, ms)` moves it on and runs the ones due, in order.
 */
export async function pauseTimeouts(page) {
  await page.evaluate(() => {
    const realClear = window.clearTimeout;
    const queue = new Map();
    let now = 0;
    let next = 1;
    window.setTimeout = (fn, ms = 0, ...args) => {
      const id = -next++;
      queue.set(id, { at: now + Number(ms), fn, args });
      return id;
    };
    window.clearTimeout = (id) => (queue.has(id) ? queue.delete(id) : realClear(id));
    window.__advanceTimeouts = (ms) => {
      const until = now + ms;
      for (;;) {
        const due = [...queue].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at || b[0] - a[0])[0];
        if (!due) break;
        queue.delete(due[0]);
        now = due[1].at;
        due[1].fn(...due[1].args);
      }
      now = until;
    };
  });
}

export const advanceTimeouts = (page, ms) => page.evaluate((m) => window.__advanceTimeouts(m), ms);

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(actual, expected, what) {
  check(JSON.stringify(actual) === JSON.stringify(expected), `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

export async function noScriptErrors(page) {
  equal(page.errors, [], "page errors");
  const title = await page.title();
  check(!/^(JS|LISTEN)-ERR-/.test(title), `title is ${title}`);
}

/** Runs named scenarios, each on a page of its own; returns [passed, failed]. */
export async function runScenarios(scenarios, open) {
  let passed = 0;
  let failed = 0;
  const only = process.env.PW_ONLY ? new RegExp(process.env.PW_ONLY) : null;
  for (const [name, scenario] of Object.entries(scenarios)) {
    if (only && !only.test(name)) continue;
    let page;
    try {
      page = await open(name);
      await scenario(page);
      passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL - ${name}: ${e.message}`);
    } finally {
      await page?.close();
    }
  }
  return [passed, failed];
}

/** Page condition: every call so far has been answered and none came in the last 150 ms. */
export function bridgeIdle() {
  const log = window.__calls.filter((c) => c.cmd !== "get_audio_level");
  if (log.length === 0 || !log.every((c) => c.done !== undefined)) return false;
  return performance.now() - Math.max(...log.map((c) => c.done)) > 150;
}
