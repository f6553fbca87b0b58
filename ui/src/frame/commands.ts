// Native commands, native events and the page's log line, as every view uses them.
import { invoke, listen, type NativeEvent, type Unlisten } from "../bridge";

/** Sends a native command with one object of arguments; rejects with the plain error text. */
export function callCommand<T = unknown>(name: string, args: object = {}): Promise<T> {
  return invoke(name, args) as Promise<T>;
}

/** Subscribes to a native event for any target; resolves once the subscription stands. */
export function listenEvent<T = unknown>(name: string, handler: (e: NativeEvent<T>) => void): Promise<Unlisten> {
  return listen(name, handler as (e: NativeEvent) => void);
}

/** Writes one message (beginning with a bracketed tag) to the program's log; failures are ignored. */
export function frontendLog(message: string): void {
  callCommand("frontend_log", { message }).catch(() => {});
}
