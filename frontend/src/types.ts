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

/** Counters of one running rule since it started. Times are milliseconds since 1970. */
export interface ForwardStats {
  openConnections: number;
  totalConnections: number;
  bytesSent: number; // local program -> device
  bytesReceived: number; // device -> local program
  lastFailure: string; // the agent's text, "" when none
  lastFailureAt: number; // 0 when none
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
  /** The account's name as the relay reported it (the configuration's username); "" unknown. */
  accountName: string;
}
