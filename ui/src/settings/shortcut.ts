// Turns a key press in a shortcut field into the shortcut text the native side parses.

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta"]);

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** "Ctrl+Alt+Shift+Super+Key", or undefined for a modifier pressed alone. */
export function shortcutFromKeyEvent(e: KeyPress): string | undefined {
  if (MODIFIER_KEYS.has(e.key)) return undefined;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  let key = e.key;
  if (key === " ") key = "Space";
  else if (key.length === 1) key = key.toUpperCase();
  else if (key.startsWith("Arrow")) key = key.slice("Arrow".length);
  parts.push(key);
  return parts.join("+");
}

/** Whether Ctrl, Alt or the system key is held. */
export const hasShortcutModifier = (e: KeyPress) => e.ctrlKey || e.altKey || e.metaKey;

const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

/**
 * Whether the press is recorded as a shortcut: Ctrl, Alt or the system key is held, or it is a
 * function key (alone or with Shift). Shift alone types (a capital letter, a shifted sign) and
 * Shift+Tab moves the focus, as in any field.
 */
export const isShortcutPress = (e: KeyPress) => hasShortcutModifier(e) || FUNCTION_KEY.test(e.key);
