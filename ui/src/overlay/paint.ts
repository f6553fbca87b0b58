// What the overlay paints, for the shell: on a desktop without compositing the window is not
// see-through, so the shell cuts it to the pane while the glass shows (the style sheet then draws
// it opaque, without fades), to the status banner while only that shows, and to nothing once the
// pane has faded out.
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

/** The rounded rectangles the overlay paints now: the pane unless it has faded out, and the banner
 * while it shows. */
export function overlayPaintedRects(): PaintedRect[] {
  const rects: PaintedRect[] = [];
  const pane = overlayEl();
  if (pane && !pane.classList.contains("is-auto-hidden")) {
    const r = roundedRect(pane);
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

/** Reports the painted region now and whenever the pane, the banner or the window changes, and logs
 * the drawing mode at start and when compositing starts or stops. */
export function watchPaintedRegion(): void {
  let last = "";
  const report = () => {
    const rects = overlayPaintedRects();
    const key = JSON.stringify(rects);
    if (key === last) return;
    last = key;
    paintedRegion(rects);
  };
  const observer = new MutationObserver(report);
  const pane = overlayEl();
  if (pane) observer.observe(pane, { attributes: true, attributeFilter: ["class"] });
  const banner = document.getElementById("usage-blocked");
  if (banner) observer.observe(banner, { attributes: true, attributeFilter: ["class", "style"] });
  window.addEventListener("resize", report);
  window.addEventListener("compositingchange", logMode);
  logMode();
  report();
}
