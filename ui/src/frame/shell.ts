// The shell facilities the page may use: window title, app version, start at login, save dialog,
// text files under the user's folders, and the web view's clipboard.
import { callCommand } from "./commands";

export function setWindowTitle(title: string): Promise<void> {
  return callCommand("plugin:window|set_title", { title });
}

export function appVersion(): Promise<string> {
  return callCommand<string>("plugin:app|version");
}

export function autostartIsEnabled(): Promise<boolean> {
  return callCommand<boolean>("plugin:autostart|is_enabled");
}

export function setAutostart(on: boolean): Promise<void> {
  return callCommand(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
}

export interface SaveFilter {
  name: string;
  extensions: string[];
}

/** The path the user chose, or null when the dialog was cancelled. */
export function saveDialog(defaultPath: string, filters: SaveFilter[]): Promise<string | null> {
  return callCommand<string | null>("plugin:dialog|save", { defaultPath, filters });
}

export function writeTextFile(path: string, contents: string): Promise<void> {
  return callCommand("plugin:fs|write_text_file", { path, contents });
}

export function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("clipboard unavailable"));
  return navigator.clipboard.writeText(text);
}
