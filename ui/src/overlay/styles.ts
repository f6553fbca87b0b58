// The overlay's look from the saved subtitle style: glass opacity, text sizes, colours and cursor.
import { callCommand, frontendLog } from "../frame/commands";
import { errorText } from "../frame/helpers";
import { overlayEl } from "./state";

export interface SubtitleStyle {
  font_size?: number;
  font_color?: string;
  bg_opacity?: number;
  show_source?: boolean;
  show_translated?: boolean;
  hide_delay_ms?: number;
  multi_line_enabled?: boolean;
  multi_line_count?: number;
}

export interface GlassAlphas {
  glass: number;
  glassHover: number;
  border: number;
  borderHover: number;
  inset: number;
  shadow: number;
}

const GLASS_VARS = [
  "--overlay-glass",
  "--overlay-glass-hover",
  "--overlay-border",
  "--overlay-border-hover",
  "--overlay-inset",
  "--shadow-overlay",
];

/** Alphas for a background opacity in percent; null for 0 or less (the style sheet's glass applies). */
export function glassAlphas(bgOpacity: number): GlassAlphas | null {
  if (!(bgOpacity > 0)) return null;
  const a = Math.max(0.08, Math.min(1, bgOpacity / 100));
  const u = Math.min(1, a / 0.42);
  const r = (x: number) => Math.round(x * u * 100) / 100;
  return {
    glass: a,
    glassHover: Math.min(1, a + 0.16),
    border: r(0.16),
    borderHover: r(0.32),
    inset: r(0.14),
    shadow: r(0.28),
  };
}

/** Translated and source line sizes in px for a font size (24 when missing or 0). */
export function lineSizes(fontSize: number | undefined): { translated: number; source: number } {
  const size = typeof fontSize === "number" && fontSize !== 0 ? fontSize : 24;
  return { translated: size, source: Math.round(size * 0.65) };
}

/** rgba() of a six-digit hex colour; any other colour comes back unchanged. */
export function hexToRgba(colour: string, alpha: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour.trim());
  if (!m) return colour;
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  return `rgba(${r},${g},${b},${alpha})`;
}

function setupOverlayPage(): void {
  for (const el of [document.documentElement, document.body]) el.style.background = "transparent";
  document.body.style.margin = "0";
  document.body.style.padding = "0";
  document.body.style.overflow = "hidden";
  const app = document.getElementById("app");
  if (app) app.style.display = "none";
  const preview = overlayEl();
  if (preview) {
    preview.classList.add("overlay-mode");
    preview.style.display = "flex";
  }
  for (const label of Array.from(document.querySelectorAll<HTMLElement>(".preview-label"))) label.style.display = "none";
}

function writeStyleVariables(preview: HTMLElement, style: SubtitleStyle, locked: boolean): void {
  const s = typeof style.bg_opacity === "number" ? style.bg_opacity : 0;
  const alphas = glassAlphas(s);
  if (alphas) {
    preview.style.setProperty("--overlay-glass", `rgba(18,20,36,${alphas.glass})`);
    preview.style.setProperty("--overlay-glass-hover", `rgba(18,20,36,${alphas.glassHover})`);
    preview.style.setProperty("--overlay-border", `rgba(255,255,255,${alphas.border})`);
    preview.style.setProperty("--overlay-border-hover", `rgba(255,255,255,${alphas.borderHover})`);
    preview.style.setProperty("--overlay-inset", `rgba(255,255,255,${alphas.inset})`);
    preview.style.setProperty("--shadow-overlay", `0 12px 40px rgba(0,0,0,${alphas.shadow})`);
  } else {
    for (const name of GLASS_VARS) preview.style.removeProperty(name);
  }
  const sizes = lineSizes(style.font_size);
  preview.style.setProperty("--subtitle-tr-size", `${sizes.translated}px`);
  preview.style.setProperty("--subtitle-src-size", `${sizes.source}px`);
  const colour = typeof style.font_color === "string" && style.font_color !== "" ? style.font_color : "#ffffff";
  preview.style.setProperty("--subtitle-translated-color", colour);
  preview.style.setProperty("--subtitle-source-color", hexToRgba(colour, 0.72));
  preview.style.cursor = locked ? "default" : "move";
}

/** Turns the page into the overlay and writes the style variables from the saved style and lock. */
export async function applyOverlayStyles(): Promise<void> {
  setupOverlayPage();
  try {
    const style = (await callCommand<SubtitleStyle | null>("get_subtitle_style")) ?? {};
    const locked = await callCommand<boolean>("get_window_locked");
    frontendLog(
      `[applyOverlayStyles] font_size=${style.font_size} color=${style.font_color} bg_opacity=${style.bg_opacity}` +
        ` show_source=${style.show_source} show_translated=${style.show_translated} hide_delay=${style.hide_delay_ms}` +
        ` multi_line=${style.multi_line_enabled}/${style.multi_line_count} locked=${locked}`,
    );
    const preview = overlayEl();
    if (preview) writeStyleVariables(preview, style, locked === true);
  } catch (e) {
    console.error("apply overlay styles refinement failed:", e);
    frontendLog("[applyOverlayStyles] refinement failed: " + errorText(e));
  }
}
