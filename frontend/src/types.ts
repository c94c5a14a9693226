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

export interface StatusResponse {
  connected: boolean;
  serverAddr: string;
  username: string;
  forwardStatus: Record<string, boolean>;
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
  /** Whether the agent starts at login (its autostart entry is there); read when the status view is chosen. */
  startAtLogin: boolean;
}
