// The devices view and the device card, plus the device name and reference helpers that the
// forwarding view shares.
import { h, icon } from "../dom";
import { t } from "../i18n";
import { ICONS } from "../icons";
import type { Device } from "../types";

export interface View {
  root: HTMLElement;
  refresh: () => void;
}

/** The first of alias, hostname and serial number that is not empty. */
export function deviceName(d: Device): string {
  return d.alias || d.hostname || d.serial_number || "";
}

/** What a rule stores as its target: "<serial>@<alias>" (ending in "@" without an alias). */
export function deviceRef(d: Device): string {
  return `${d.serial_number ?? ""}@${d.alias ?? ""}`;
}

/** Splits a device reference at its first "@"; without one it is all serial number. */
export function parseDeviceRef(ref: string): { serial: string; alias: string } {
  const at = ref.indexOf("@");
  if (at < 0) return { serial: ref, alias: "" };
  return { serial: ref.slice(0, at), alias: ref.slice(at + 1) };
}

export function isOnline(d: Device): boolean {
  return d.online_status === 1;
}

function infoRow(label: string, value: string): HTMLElement {
  return h("div", { class: "info-row" }, [
    h("span", { class: "info-label" }, [label]),
    h("span", { class: "info-value" }, [value]),
  ]);
}

export function deviceCard(d: Device): HTMLElement {
  const os = `${d.os_type || "-"} ${d.os_version ?? ""}`.trim();
  return h("div", { class: "device-card" }, [
    h("div", { class: "device-header" }, [
      h("span", { class: "device-alias" }, [deviceName(d)]),
      h("span", { class: `status-dot ${isOnline(d) ? "online" : "offline"}` }),
    ]),
    h("div", { class: "device-info" }, [
      infoRow(t("devices.serial"), d.serial_number ?? ""),
      infoRow(t("devices.hostname"), d.hostname || "-"),
      infoRow(t("devices.os"), os),
    ]),
  ]);
}

export interface DevicesViewOptions {
  getDevices: () => Device[];
  onRefresh: () => void;
}

export function createDevicesView(opts: DevicesViewOptions): View {
  const root = h("div", { class: "tab-content" });
  const refresh = () => {
    const devices = opts.getDevices();
    root.replaceChildren(
      h("div", { class: "content-header" }, [
        h("h2", {}, [t("devices.title")]),
        h("button", { type: "button", class: "icon-button", tip: t("devices.refresh"), click: () => opts.onRefresh() }, [
          icon(ICONS.refresh, 18),
        ]),
      ]),
      devices.length === 0
        ? h("div", { class: "empty-state" }, [icon(ICONS.device, 48), h("p", {}, [t("devices.empty")])])
        : h("div", { class: "device-list" }, devices.map(deviceCard)),
    );
  };
  refresh();
  return { root, refresh };
}
