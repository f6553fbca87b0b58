// Test fixture: the page's markup in jsdom, a fake native bridge with canned answers and a call
// log, and freshly imported page modules for every test.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { vi } from "vitest";
import { overlayPage } from "../../overlay-page";
import type { NativeEvent, PaintedRect } from "../../src/bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  answers: Record<string, Answer>;
  failListen: Record<string, string>;
  /** holdFirstShow ("hold") and viewReady calls ("ready", with whether the overlay was set up then). */
  shows: string[];
  /** The painted regions the page reported, in order. */
  regions: PaintedRect[][];
  emit(event: string, payload?: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

/** A command answer that rejects with this error text. */
export class Fail {
  constructor(readonly text: string) {}
}

const indexHtml = readFileSync(join(dirname(__filename), "../../index.html"), "utf8");
const overlayHtml = overlayPage(indexHtml);

/** The whole page's markup, or the overlay window's own page. */
export function pageMarkup(page: "index" | "overlay" = "index"): string {
  return page === "overlay" ? overlayHtml : indexHtml;
}

const windowListeners: [string, EventListenerOrEventListenerObject][] = [];
const realAdd = window.addEventListener.bind(window);

// Repeating timers the page starts (status polling, the level meter) are stopped when the next
// test lays out its page, so they never poll into another test's bridge.
const liveIntervals = new Set<ReturnType<typeof setInterval>>();
const realSetInterval = globalThis.setInterval;
const realClearInterval = globalThis.clearInterval;
globalThis.setInterval = ((...args: Parameters<typeof setInterval>) => {
  const id = realSetInterval(...args);
  liveIntervals.add(id);
  return id;
}) as typeof setInterval;

/** Lays the body of the window's page (the overlay's own for "overlay", else the whole page) into
 * the document and installs the fake bridge. */
export function installPage(label: string, answers: Record<string, Answer> = {}): FakeBridge {
  for (const id of liveIntervals) realClearInterval(id);
  liveIntervals.clear();
  for (const [type, fn] of windowListeners.splice(0)) window.removeEventListener(type, fn);
  window.addEventListener = ((type: string, fn: EventListenerOrEventListenerObject, opts?: unknown) => {
    windowListeners.push([type, fn]);
    realAdd(type, fn, opts as AddEventListenerOptions);
  }) as typeof window.addEventListener;

  const doc = new DOMParser().parseFromString(label === "overlay" ? overlayHtml : indexHtml, "text/html");
  document.documentElement.lang = "zh-CN";
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
  for (const script of Array.from(doc.head.querySelectorAll("script"))) script.remove();
  document.head.innerHTML = doc.head.innerHTML;
  document.body.removeAttribute("style");
  document.body.innerHTML = doc.body.innerHTML;

  const handlers = new Map<string, ((e: NativeEvent) => void)[]>();
  const fake: FakeBridge = {
    calls: [],
    answers: { get_settings: { language: "zh-CN", theme: "dark" }, ...answers },
    failListen: {},
    shows: [],
    regions: [],
    emit(event, payload = null) {
      for (const h of handlers.get(event) ?? []) h({ event, payload });
    },
    callsOf(cmd) {
      return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  window.__TESSIVANE__ = {
    label,
    invoke(cmd, args = {}) {
      const a = args as Record<string, unknown>;
      fake.calls.push({ cmd, args: a });
      if (!(cmd in fake.answers)) return Promise.resolve(null);
      let value = fake.answers[cmd];
      if (typeof value === "function") value = (value as (x: Record<string, unknown>) => unknown)(a);
      return value instanceof Fail ? Promise.reject(value.text) : Promise.resolve(value);
    },
    listen(event, handler) {
      if (event in fake.failListen) return Promise.reject(fake.failListen[event]);
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return Promise.resolve(() => {});
    },
    _dispatch(event, payload) {
      fake.emit(event, payload);
    },
    holdFirstShow() {
      fake.shows.push("hold");
    },
    viewReady() {
      const setUp =
        document.getElementById("subtitle-preview")?.classList.contains("overlay-mode") &&
        document.documentElement.style.background === "transparent";
      fake.shows.push(setUp ? "ready, overlay set up" : "ready");
    },
    composited: true,
    paintedRegion(rects) {
      fake.regions.push(rects);
    },
    _setComposited() {},
  };
  return fake;
}

/** Fresh copies of the page modules, so module state never leaks between tests. */
export async function freshModules() {
  vi.resetModules();
  return {
    i18n: await import("../../src/frame/i18n"),
    helpers: await import("../../src/frame/helpers"),
    theme: await import("../../src/frame/theme"),
    status: await import("../../src/frame/status"),
    start: await import("../../src/frame/start"),
    overlayState: await import("../../src/overlay/state"),
    styles: await import("../../src/overlay/styles"),
    subtitle: await import("../../src/overlay/subtitle"),
    view: await import("../../src/overlay/view"),
  };
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export const $ = (id: string) => document.getElementById(id) as HTMLElement;
