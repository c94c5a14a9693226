// Records that cross the bridge, with the agent's JSON keys.

export interface ForwardRule {
  id: string;
  localPort: number;
  targetDevice: string;
  targetPort: number;
  running: boolean;
}

export interface Device {
  id?: number;
  serial_number?: string;
  alias?: string;
  os_type?: string;
  os_version?: string;
  hostname?: string;
  app_version?: string;
  online_status?: number;
}

export interface ReconnectState {
  attempt: number;
  inMs: number;
  rules: string[];
}

export interface StatusResponse {
  connected: boolean;
  serverAddr: string;
  username: string;
  forwardStatus: Record<string, boolean>;
  /** Why the last session ended by itself; absent after a connect or the user's disconnect. */
  endReason?: string;
  /** Present while the agent waits to reconnect. */
  reconnecting?: ReconnectState;
  /** Page-side: when the page received this status (ms since the epoch), for the countdown. */
  receivedAt?: number;
}

export interface Settings {
  autoReconnect: boolean;
  startRulesAtLaunch: boolean;
}

export interface AgentConfig {
  keySeed?: string;
  serverAddr?: string;
  username?: string;
  rules?: ForwardRule[] | null;
}

export type TabKey = "devices" | "forward" | "status";

export interface AppState {
  status: StatusResponse;
  devices: Device[];
  rules: ForwardRule[];
  savedSeed: string;
  activeTab: TabKey;
  connecting: boolean;
  settings: Settings;
  /** Advances every second while a reconnect is pending, so the countdown moves. */
  tick: number;
}
