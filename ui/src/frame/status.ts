// Service status rows (backend, IPC link, audio, recognition) and their polling timer per id prefix.
import { callCommand } from "./commands";
import { inSight, onSightChange } from "./helpers";
import { translate } from "./i18n";

export type StatusPrefix = "" | "s-" | "o-";
type RowKind = "" | "connected" | "warning" | "error";

const POLL_INTERVAL_MS = 5000;
const startedPrefixes = new Set<string>();

function writeRow(prefix: string, rowId: string, textKey: string, kind: RowKind): void {
  const el = document.getElementById(prefix + rowId);
  if (el) {
    el.textContent = translate(textKey);
    el.classList.remove("connected", "warning", "error");
    if (kind) el.classList.add(kind);
  }
  const dot = document.getElementById(prefix + rowId.replace(/-status$/, "-dot"));
  if (dot) {
    const classes = ["status-dot"];
    if (kind) classes.push(kind);
    if (kind === "connected") classes.push("pulse");
    dot.className = classes.join(" ");
  }
}

async function poll(prefix: string): Promise<void> {
  try {
    const connected = await callCommand<boolean>("get_ipc_connected");
    if (connected === true) writeRow(prefix, "ipc-status", "status.connected", "connected");
    else writeRow(prefix, "ipc-status", "status.connecting", "warning");
  } catch {
    writeRow(prefix, "ipc-status", "status.unknown", "");
  }
  try {
    const running = await callCommand<boolean>("get_backend_running");
    if (running === true) writeRow(prefix, "python-status", "status.running", "connected");
    else writeRow(prefix, "python-status", "status.stopped", "error");
  } catch {
    writeRow(prefix, "python-status", "status.unknown", "");
  }
  // Audio capture is supported on this build's platform, so the tile never reads "not supported".
  writeRow(prefix, "audio-status", "status.unknown", "");
  writeRow(prefix, "asr-status", "status.unknown", "");
}

/**
 * Resets the rows to "connecting" and polls once; then a 5 s timer per prefix polls while its rows
 * can be seen (their tab shown in an open, visible panel), and polls at once when they come back.
 */
export function startStatusPolling(prefix: StatusPrefix = ""): void {
  writeRow(prefix, "ipc-status", "status.connecting", "warning");
  writeRow(prefix, "python-status", "status.connecting", "warning");
  writeRow(prefix, "audio-status", "status.connecting", "");
  writeRow(prefix, "asr-status", "status.connecting", "");
  void poll(prefix);

  if (startedPrefixes.has(prefix)) return;
  startedPrefixes.add(prefix);

  let timer: ReturnType<typeof setInterval> | null = null;
  const sync = () => {
    if (inSight(document.getElementById(prefix + "ipc-status"))) {
      if (timer !== null) return;
      void poll(prefix);
      timer = setInterval(() => void poll(prefix), POLL_INTERVAL_MS);
    } else if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  onSightChange(sync);
  if (inSight(document.getElementById(prefix + "ipc-status")))
    timer = setInterval(() => void poll(prefix), POLL_INTERVAL_MS);
}
