// The status view: the connection, its server and user, the online count, Disconnect, and the
// "Start at login" setting.
import { h, icon } from "../dom";
import { shownFailure } from "../failure";
import { t } from "../i18n";
import { ICONS } from "../icons";
import type { Device, StatusResponse } from "../types";
import { isOnline, type View } from "./devices";
import { showAlert } from "./dialogs";

export interface StatusViewOptions {
  getStatus: () => StatusResponse;
  getDevices: () => Device[];
  /** The account's name as the relay reported it; "" when not known. */
  getAccount?: () => string;
  onDisconnect: () => Promise<void>;
  getStartAtLogin: () => boolean;
  /** Sets the setting; the state then holds what the agent reports. */
  onStartAtLogin: (on: boolean) => Promise<void>;
}

function detail(label: string, value: string, highlight = false): HTMLElement {
  return h("div", { class: "detail-item" }, [
    h("span", { class: "detail-label" }, [label]),
    h("span", { class: highlight ? "detail-value highlight" : "detail-value" }, [value]),
  ]);
}

export function createStatusView(opts: StatusViewOptions): View {
  const root = h("div", { class: "tab-content" });

  const disconnect = async () => {
    try {
      await opts.onDisconnect();
    } catch (err) {
      const shown = shownFailure(err);
      void showAlert(t("status.disconnectFail", { msg: shown.text }), shown.original);
    }
  };

  const setStartAtLogin = async (on: boolean) => {
    try {
      await opts.onStartAtLogin(on);
    } catch (err) {
      const shown = shownFailure(err);
      void showAlert(t("status.startAtLoginFail", { msg: shown.text }), shown.original);
    }
    // The box shows the setting as it is, also when it did not change.
    refresh();
  };

  const refresh = () => {
    const status = opts.getStatus();
    const devices = opts.getDevices();
    const connected = status.connected === true;
    const online = devices.filter(isOnline).length;
    root.replaceChildren(
      h("div", { class: "content-header" }, [h("h2", {}, [t("status.title")])]),
      h("div", { class: "status-panel" }, [
        h("div", { class: "status-main" }, [
          h("div", { class: `status-indicator ${connected ? "connected" : "disconnected"}` }, [
            icon(ICONS.checkCircle, 40),
          ]),
          h("h3", {}, [t(connected ? "status.connected" : "status.disconnected")]),
        ]),
        h("div", { class: "status-details" }, [
          detail(t("status.server"), status.serverAddr || "-"),
          opts.getAccount && detail(t("status.account"), opts.getAccount() || "-"),
          detail(t("status.user"), status.username || "-"),
          detail(t("status.onlineDevices"), `${online} / ${devices.length}`, true),
        ]),
        h("div", { class: "status-actions" }, [
          h(
            "button",
            { type: "button", class: "disconnect-btn", disabled: !connected, click: () => void disconnect() },
            [t("status.disconnect")],
          ),
        ]),
        h("div", { class: "status-settings" }, [
          h("label", { class: "setting-item" }, [
            h("input", {
              type: "checkbox",
              class: "start-at-login",
              checked: opts.getStartAtLogin(),
              change: (ev: Event) => void setStartAtLogin((ev.target as HTMLInputElement).checked),
            }),
            h("span", { class: "setting-label" }, [t("status.startAtLogin")]),
          ]),
        ]),
      ]),
    );
  };

  refresh();
  return { root, refresh };
}
