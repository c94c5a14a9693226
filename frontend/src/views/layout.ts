// The main layout: the sidebar (navigation, connection indicator, language toggle) and the content
// area that shows one of the three views.
import { h, icon } from "../dom";
import { getLang, setLang, t } from "../i18n";
import { ICONS } from "../icons";
import type { TabKey } from "../types";
import type { View } from "./devices";

export const TAB_KEYS: readonly TabKey[] = ["devices", "forward", "status"];

export interface LayoutHandle {
  root: HTMLElement;
  contentHolder: HTMLElement;
  navButtons: Record<TabKey, HTMLButtonElement>;
  connIndicator: HTMLElement;
  /** A line above the content that says why the connection ended or that it is coming back. */
  noticeBar: HTMLElement;
  tabs: Record<TabKey, View>;
}

export interface LayoutOptions {
  tabs: Record<TabKey, View>;
  onNavigate: (tab: TabKey) => void;
}

const NAV: Record<TabKey, { icon: keyof typeof ICONS; tip: string }> = {
  devices: { icon: "device", tip: "nav.devices" },
  forward: { icon: "forward", tip: "nav.forward" },
  status: { icon: "activity", tip: "nav.status" },
};

export function createMainLayout(opts: LayoutOptions): LayoutHandle {
  const navButton = (key: TabKey) =>
    h("button", { type: "button", class: "nav-icon", tip: t(NAV[key].tip), click: () => opts.onNavigate(key) }, [
      icon(ICONS[NAV[key].icon], 24),
    ]);
  const navButtons: Record<TabKey, HTMLButtonElement> = {
    devices: navButton("devices"),
    forward: navButton("forward"),
    status: navButton("status"),
  };
  const connIndicator = h("div", { class: "connection-indicator" }, [icon(ICONS.dot, 20)]);
  const zh = getLang() === "zh";
  const langToggle = h(
    "button",
    { type: "button", class: "lang-toggle", tip: t("app.langSwitch"), click: () => setLang(getLang() === "zh" ? "en" : "zh") },
    [zh ? "EN" : "中"],
  );
  const contentHolder = h("main", { class: "main-content" });
  const noticeBar = h("div", { class: "notice-bar", role: "status", hidden: true });
  const root = h("div", { class: "app-layout" }, [
    h("nav", { class: "sidebar" }, [
      h("div", { class: "sidebar-top" }, TAB_KEYS.map((k) => navButtons[k])),
      h("div", { class: "sidebar-bottom" }, [connIndicator, langToggle]),
    ]),
    h("div", { class: "content-column" }, [noticeBar, contentHolder]),
  ]);
  return { root, contentHolder, navButtons, connIndicator, noticeBar, tabs: opts.tabs };
}
