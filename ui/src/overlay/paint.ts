// What the overlay paints, for the shell: on a desktop without compositing the window is not
// see-through, so the shell cuts it to the pane while the glass shows (the style sheet then draws
// it opaque, without fades), to the status banner while only that shows, to the controls while the
// pointer is over the faded pane, and to nothing once the pane has faded out.
import { composited, paintedRegion, type PaintedRect } from "../bridge";
import { frontendLog } from "../frame/commands";
import { overlayEl } from "./state";

function roundedRect(el: HTMLElement): PaintedRect | null {
  const box = el.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return null;
  const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
  return {
    x: box.x,
    y: box.y,
    width: box.width,
    height: box.height,
    radius: Math.min(radius, box.width / 2, box.height / 2),
  };
}

function controlsEl(): HTMLElement | null {
  return document.querySelector<HTMLElement>("#subtitle-preview .subtitle-controls");
}

/** The rounded rectangles the overlay paints now: the pane unless it has faded out, the controls
 * while the pane is hovered or a control has the focus, and the banner while it shows. */
export function overlayPaintedRects(): PaintedRect[] {
  const rects: PaintedRect[] = [];
  const pane = overlayEl();
  const faded = !pane || pane.classList.contains("is-auto-hidden");
  if (pane && !faded) {
    const r = roundedRect(pane);
    if (r) rects.push(r);
  }
  const controls = controlsEl();
  if (faded && pane && controls && (pane.matches(":hover") || controls.matches(":focus-within"))) {
    const r = roundedRect(controls);
    if (r) rects.push(r);
  }
  const banner = document.getElementById("usage-blocked");
  if (banner?.classList.contains("is-visible")) {
    const r = roundedRect(banner);
    if (r) rects.push(r);
  }
  return rects;
}

function logMode(): void {
  frontendLog(
    composited()
      ? "[overlay] drawing mode: composited desktop, see-through glass"
      : "[overlay] drawing mode: no compositing, window cut to its opaque glass",
  );
}

/** Reports the painted region now and whenever the pane, the banner, the pointer over the pane or
 * the window changes, and logs the drawing mode at start and when compositing starts or stops. */
export function watchPaintedRegion(): void {
  let last = "";
  let framePending = false;
  const report = () => {
    const rects = overlayPaintedRects();
    const key = JSON.stringify(rects);
    if (key === last) return;
    last = key;
    paintedRegion(rects);
  };
  // The pointer's leave and its return a moment later (the window cut to the controls passes it
  // between the shell and the page) count once, at the next frame.
  const reportAtFrame = () => {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      report();
    });
  };
  const observer = new MutationObserver(report);
  const pane = overlayEl();
  if (pane) {
    observer.observe(pane, { attributes: true, attributeFilter: ["class"] });
    pane.addEventListener("mouseenter", reportAtFrame);
    pane.addEventListener("mouseleave", reportAtFrame);
  }
  const controls = controlsEl();
  if (controls) {
    controls.addEventListener("focusin", reportAtFrame);
    controls.addEventListener("focusout", reportAtFrame);
  }
  const banner = document.getElementById("usage-blocked");
  if (banner) observer.observe(banner, { attributes: true, attributeFilter: ["class", "style"] });
  window.addEventListener("resize", report);
  window.addEventListener("compositingchange", logMode);
  logMode();
  report();
}
