// Colour theme: the saved choice resolved to "dark" or "light" on the root element.
import { callCommand } from "./commands";

export type ThemeChoice = "auto" | "dark" | "light";

export function isThemeChoice(value: unknown): value is ThemeChoice {
  return value === "auto" || value === "dark" || value === "light";
}

/** Writes data-theme; "auto" follows the system preference at the moment of the call. */
export function applyTheme(choice: ThemeChoice): void {
  let resolved: "dark" | "light" = choice === "light" ? "light" : "dark";
  if (choice === "auto") {
    const light = typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: light)").matches;
    resolved = light ? "light" : "dark";
  }
  document.documentElement.setAttribute("data-theme", resolved);
}

/** Applies the saved theme ("auto" when it is missing, invalid or cannot be read) and returns it. */
export async function loadTheme(): Promise<ThemeChoice> {
  let choice: ThemeChoice = "auto";
  try {
    const settings = await callCommand<{ theme?: unknown } | null>("get_settings");
    const theme = settings?.theme;
    if (isThemeChoice(theme)) choice = theme;
  } catch {
    // a failed read applies "auto"
  }
  applyTheme(choice);
  return choice;
}

export async function saveTheme(choice: ThemeChoice): Promise<void> {
  await callCommand("save_settings", { settings: { theme: choice } });
}
