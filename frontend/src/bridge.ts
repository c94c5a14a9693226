// The one place that touches the host's script bridge. The desktop shell (and the browser host used
// in end-to-end runs) defines window.qelto before any page script runs; tests hand in a fake with
// setBridge.

export interface Bridge {
  /** Calls a bound operation; resolves with its JSON result, rejects with its message text. */
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /** Subscribes a handler to a change event; each delivery carries one payload. */
  on(event: string, handler: (payload: unknown) => void): void;
  /** Opens an address outside the page; a browser host opens it itself, the window asks the agent. */
  openExternal?(url: string): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    qelto?: Bridge;
  }
}

export const BRIDGE_MISSING = "agent bridge unavailable: window.qelto is not defined";

let override: Bridge | null = null;

/** Replaces the host bridge (tests); null goes back to window.qelto. */
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

function current(): Bridge | undefined {
  if (override) return override;
  return typeof window !== "undefined" ? window.qelto : undefined;
}

export function callAgent(method: string, ...args: unknown[]): Promise<unknown> {
  const bridge = current();
  if (!bridge || typeof bridge.call !== "function") {
    return Promise.reject(BRIDGE_MISSING);
  }
  try {
    return Promise.resolve(bridge.call(method, ...args));
  } catch (err) {
    // A host that throws instead of rejecting still fails only this call.
    return Promise.reject(err);
  }
}

export function onAgentEvent(event: string, handler: (payload: unknown) => void): void {
  const bridge = current();
  if (!bridge || typeof bridge.on !== "function") {
    console.error(`${BRIDGE_MISSING}; event "${event}" not subscribed`);
    return;
  }
  bridge.on(event, handler);
}

/** Opens `url` outside the page: through the host when it can, else through the agent. */
export function openExternal(url: string): Promise<unknown> {
  const bridge = current();
  if (bridge && typeof bridge.openExternal === "function") {
    try {
      return Promise.resolve(bridge.openExternal(url));
    } catch (err) {
      return Promise.reject(err);
    }
  }
  return callAgent("OpenExternal", url);
}
