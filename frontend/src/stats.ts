// Turning a running rule's counters into the short texts of its card.
import type { ForwardStats } from "./types";

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

/** A counters record as the page keeps it: every member present, bad values at zero or "". */
export function toForwardStats(value: unknown): ForwardStats {
  const s = (value && typeof value === "object" ? value : {}) as Partial<Record<keyof ForwardStats, unknown>>;
  return {
    openConnections: count(s.openConnections),
    totalConnections: count(s.totalConnections),
    bytesSent: count(s.bytesSent),
    bytesReceived: count(s.bytesReceived),
    lastFailure: typeof s.lastFailure === "string" ? s.lastFailure : "",
    lastFailureAt: count(s.lastFailureAt),
  };
}

/** The answer of the stats operation, by rule id; anything but an object gives no entries. */
export function toStatsMap(value: unknown): Record<string, ForwardStats> {
  const out: Record<string, ForwardStats> = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [id, stats] of Object.entries(value as Record<string, unknown>)) out[id] = toForwardStats(stats);
  return out;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** A byte count in binary units with one decimal from KB on: "0 B", "999 B", "1.5 KB", "2.0 MB". */
export function formatBytes(n: number): string {
  let value = count(n);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${value} B`;
  // 1023.96 KB would round up to "1024.0 KB": show it as the next unit instead.
  if (value >= 1023.95 && unit < UNITS.length - 1) return `1.0 ${UNITS[unit + 1]}`;
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/**
 * When a failure happened, short: the local time "HH:MM:SS" on the day of `now`, else with the
 * date "MM-DD HH:MM:SS".
 */
export function formatFailureTime(at: number, now: number = Date.now()): string {
  const d = new Date(at);
  const n = new Date(now);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  const sameDay = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  return sameDay ? time : `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
}

/** The traffic line: "↑ sent ↓ received". */
export function formatTraffic(s: ForwardStats): string {
  return `↑ ${formatBytes(s.bytesSent)} ↓ ${formatBytes(s.bytesReceived)}`;
}
