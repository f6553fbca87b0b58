// Typed access to the native bridge that the shell defines before any page script runs.

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

/** A rounded rectangle of a page, in CSS pixels. */
export interface PaintedRect {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

export interface TessivaneBridge {
  label: string;
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (e: NativeEvent) => void): Promise<Unlisten>;
  _dispatch(event: string, payload: unknown): void;
  holdFirstShow(): void;
  viewReady(): void;
  /** Whether the screen composites windows; "compositingchange" fires on the window when it changes. */
  readonly composited: boolean;
  paintedRegion(rects: PaintedRect[]): void;
  _setComposited(flag: boolean): void;
}

declare global {
  interface Window {
    __TESSIVANE__?: TessivaneBridge;
  }
}

function bridge(): TessivaneBridge {
  const b = window.__TESSIVANE__;
  if (!b) throw new Error("native bridge is missing");
  return b;
}

/** The label of the window this page runs in ("overlay" or "settings"). */
export function windowLabel(): string {
  return bridge().label;
}

/** Runs a native command; rejects with the command's error text. */
export function invoke(cmd: string, args: object = {}): Promise<unknown> {
  try {
    return bridge().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a native event; resolves with the unsubscribe function once it stands. */
export function listen(event: string, handler: (e: NativeEvent) => void): Promise<Unlisten> {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Holds the window's first show until viewReady() instead of until the page has loaded; call it
 * before the page has loaded. */
export function holdFirstShow(): void {
  bridge().holdFirstShow();
}

/** The view is set up: the window is shown once that has been painted. */
export function viewReady(): void {
  bridge().viewReady();
}

/** Whether the screen composites windows, so that a transparent window is see-through. */
export function composited(): boolean {
  return bridge().composited;
}

/** Tells the shell what the page paints: without compositing it cuts the window to it. */
export function paintedRegion(rects: PaintedRect[]): void {
  bridge().paintedRegion(rects);
}
