// One entry per bound operation of the agent. Each passes its argument on unchanged; a failure
// rejects with the operation's message text.
import { callAgent, onAgentEvent, openExternal } from "./bridge";
import type { AgentConfig, Device, ForwardRule, ForwardStats, StatusResponse } from "./types";

export const api = {
  connect: (keySeed: string) => callAgent("Connect", keySeed) as Promise<void>,
  disconnect: () => callAgent("Disconnect") as Promise<void>,
  getStatus: () => callAgent("GetStatus") as Promise<StatusResponse | null | undefined>,
  listDevices: () => callAgent("ListDevices") as Promise<Device[] | null | undefined>,
  getConfig: () => callAgent("GetConfig") as Promise<AgentConfig | null | undefined>,
  getRules: () => callAgent("GetRules") as Promise<ForwardRule[] | null | undefined>,
  addRule: (rule: ForwardRule) => callAgent("AddRule", rule) as Promise<void>,
  updateRule: (rule: ForwardRule) => callAgent("UpdateRule", rule) as Promise<void>,
  removeRule: (id: string) => callAgent("RemoveRule", id) as Promise<void>,
  startForward: (rule: ForwardRule) => callAgent("StartForward", rule) as Promise<void>,
  stopForward: (id: string) => callAgent("StopForward", id) as Promise<void>,
  toggleForward: (rule: ForwardRule) => callAgent("ToggleForward", rule) as Promise<boolean>,
  getStartAtLogin: () => callAgent("GetStartAtLogin") as Promise<boolean | null | undefined>,
  setStartAtLogin: (on: boolean) => callAgent("SetStartAtLogin", on) as Promise<void>,
  /** Counters of every running rule, by rule id. */
  getForwardStats: () => callAgent("GetForwardStats") as Promise<Record<string, ForwardStats> | null | undefined>,
  /** Resolves when 127.0.0.1:port could be listened on now; rejects with the reason otherwise. */
  checkLocalPort: (port: number) => callAgent("CheckLocalPort", String(port)) as Promise<void>,
  /** Opens http://127.0.0.1:port/ with the desktop's default handler (a new tab in a browser). */
  openLocalAddress: (port: number) => openExternal(`http://127.0.0.1:${port}/`),
};

export const EVENTS = {
  StatusChanged: "status-changed",
  ForwardChanged: "forward-changed",
  DevicesChanged: "devices-changed",
} as const;

/** Subscribes to a change event; every delivery is passed on, without a limit. */
export function eventsOn(name: string, handler: (payload: unknown) => void): void {
  onAgentEvent(name, handler);
}
