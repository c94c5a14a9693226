// The status view: the connection, its server and user, the online count, Disconnect, and the
// settings block (reconnect, rules at launch, start at login).
import { h, icon } from "../dom";
import { shownFailure } from "../failure";
import { t } from "../i18n";
import { ICONS } from "../icons";
import type { Device, Settings, StatusResponse } from "../types";
import { isOnline, type View } from "./devices";
import { showAlert } from "./dialogs";

export interface StatusViewOptions {
  getStatus: () => StatusResponse;
  getDevices: () => Device[];
  /** The account's name as the relay reported it; "" when not known. */
  getAccount?: () => string;
  onDisconnect: () => Promise<void>;
  getSettings?: () => Settings;
  onSetSettings?: (next: Settings) => Promise<void>;
  getStartAtLogin: () => boolean;
  /** Sets the setting; the state then holds what the agent reports. */
  onStartAtLogin: (on: boolean) => Promise<void>;
}

/** One on/off setting of the settings block. */
export interface SettingToggle {
  key: string;
  label: string;
  checked: boolean;
  /** A class for the checkbox, if any. */
  className?: string;
  onChange: (on: boolean) => void;
}

/** The settings block: one labelled checkbox per toggle, in order. */
export function settingsBlock(toggles: SettingToggle[]): HTMLElement {
  return h("div", { class: "settings-block status-settings" }, [
    h("h4", {}, [t("status.settings")]),
    ...toggles.map((tg) => {
      const box = h("input", {
        type: "checkbox",
        "data-setting": tg.key,
        class: tg.className,
        change: (ev: Event) => tg.onChange((ev.target as HTMLInputElement).checked),
      });
      box.checked = tg.checked;
      return h("label", { class: "setting-toggle setting-item" }, [box, h("span", { class: "setting-label" }, [tg.label])]);
    }),
  ]);
}

/** Whole seconds left before the pending reconnect attempt, never below 0. */
export function secondsLeft(status: StatusResponse, now: number): number {
  const r = status.reconnecting;
  if (!r) return 0;
  const due = (status.receivedAt ?? now) + r.inMs;
  return Math.max(0, Math.ceil((due - now) / 1000));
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

  const setSetting = async (change: Partial<Settings>) => {
    if (!opts.getSettings || !opts.onSetSettings) return;
    try {
      await opts.onSetSettings({ ...opts.getSettings(), ...change });
    } catch (err) {
      const shown = shownFailure(err);
      void showAlert(t("status.settingFail", { msg: shown.text }), shown.original);
    }
    refresh();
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
    const reconnect = status.reconnecting;
    const settings = opts.getSettings ? opts.getSettings() : null;
    const online = devices.filter(isOnline).length;
    root.replaceChildren(
      h("div", { class: "content-header" }, [h("h2", {}, [t("status.title")])]),
      h("div", { class: "status-panel" }, [
        h("div", { class: "status-main" }, [
          h("div", { class: `status-indicator ${connected ? "connected" : "disconnected"}` }, [
            icon(ICONS.checkCircle, 40),
          ]),
          h("h3", {}, [t(connected ? "status.connected" : "status.disconnected")]),
          reconnect &&
            h("p", { class: "status-note reconnect-note" }, [
              t("status.reconnecting", { n: reconnect.attempt, s: secondsLeft(status, Date.now()) }),
            ]),
          !connected &&
            !!status.endReason &&
            h("p", { class: "status-note end-note", title: shownFailure(status.endReason).original || undefined }, [
              t("status.lastEnd", { msg: shownFailure(status.endReason).text }),
            ]),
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
            { type: "button", class: "disconnect-btn", disabled: !connected && !reconnect, click: () => void disconnect() },
            [t("status.disconnect")],
          ),
        ]),
        settingsBlock([
          ...(settings
            ? [
                {
                  key: "autoReconnect",
                  label: t("status.autoReconnect"),
                  checked: settings.autoReconnect,
                  onChange: (on: boolean) => void setSetting({ autoReconnect: on }),
                },
                {
                  key: "startRulesAtLaunch",
                  label: t("status.startRulesAtLaunch"),
                  checked: settings.startRulesAtLaunch,
                  onChange: (on: boolean) => void setSetting({ startRulesAtLaunch: on }),
                },
              ]
            : []),
          {
            key: "startAtLogin",
            label: t("status.startAtLogin"),
            checked: opts.getStartAtLogin(),
            className: "start-at-login",
            onChange: (on: boolean) => void setStartAtLogin(on),
          },
        ]),
      ]),
    );
  };

  refresh();
  return { root, refresh };
}
