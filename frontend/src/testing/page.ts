// Helpers for tests that run the page against a FakeBridge in the test document.
import { createApp, type App } from "../app";
import { setBridge } from "../bridge";
import { initLang, LANG_STORAGE_KEY } from "../i18n";
import { FakeBridge, flush } from "./fake_bridge";

export const SEED = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

export const DEVICES = [
  { id: 1, serial_number: "SN-A", alias: "nas", hostname: "nas-host", os_type: "linux", os_version: "6.1", online_status: 1 },
  { id: 2, serial_number: "SN-B", alias: "", hostname: "", os_type: "", os_version: "", online_status: 0 },
];

export const RULE = { id: "rule-1", localPort: 60022, targetDevice: "SN-A@nas", targetPort: 22, running: false };

export function status(connected: boolean, forwardStatus: Record<string, boolean> = {}) {
  return { connected, serverAddr: connected ? "127.0.0.1:64422" : "", username: connected ? "alice" : "", forwardStatus };
}

export interface Page {
  bridge: FakeBridge;
  app: App;
  root: HTMLElement;
}

/** A bridge that answers like an agent that is not connected and has nothing saved. */
export function agentBridge(): FakeBridge {
  return new FakeBridge()
    .handle("GetStatus", () => status(false))
    .handle("GetConfig", () => ({ keySeed: "", serverAddr: "", username: "", rules: [] }))
    .handle("GetRules", () => [])
    .handle("ListDevices", () => [])
    .handle("GetStartAtLogin", () => false)
    .handle("GetForwardStats", () => ({}));
}

export function startPage(bridge: FakeBridge, lang: "en" | "zh" = "en"): Page {
  document.body.replaceChildren();
  localStorage.setItem(LANG_STORAGE_KEY, lang);
  initLang();
  setBridge(bridge);
  const root = document.createElement("div");
  root.id = "app";
  document.body.append(root);
  const app = createApp(root);
  return { bridge, app, root };
}

/** Starts the page and runs its boot to the end. */
export async function bootPage(bridge: FakeBridge, lang: "en" | "zh" = "en"): Promise<Page> {
  const page = startPage(bridge, lang);
  await page.app.boot();
  await flush();
  return page;
}

export function $(selector: string, from: ParentNode = document): HTMLElement {
  const el = from.querySelector<HTMLElement>(selector);
  if (!el) throw new Error(`no element for ${selector}`);
  return el;
}

export function $$(selector: string, from: ParentNode = document): HTMLElement[] {
  return [...from.querySelectorAll<HTMLElement>(selector)];
}

export function typeInto(field: HTMLElement, text: string): void {
  (field as HTMLInputElement).value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

export function choose(select: HTMLElement, value: string): void {
  (select as HTMLSelectElement).value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

export function pressKey(target: EventTarget, key: string): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
}

/** The dialogs (confirm or alert) open at the end of the body. */
export function dialogs(): HTMLElement[] {
  return $$("body > .modal-overlay.confirm-overlay");
}

export function dialogButton(label: "OK" | "Cancel"): HTMLElement {
  const all = dialogs();
  const last = all[all.length - 1];
  if (!last) throw new Error("no dialog open");
  const button = $$("button", last).find((b) => b.textContent === label);
  if (!button) throw new Error(`no ${label} button`);
  return button;
}
