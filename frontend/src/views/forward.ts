// The forwarding view: rule cards with start, stop and delete, and the add dialog.
import { h, icon } from "../dom";
import { failureText } from "../failure";
import { t } from "../i18n";
import { ICONS } from "../icons";
import type { Device, ForwardRule } from "../types";
import { deviceName, deviceRef, parseDeviceRef, type View } from "./devices";
import { showAlert, showConfirm } from "./dialogs";

/**
 * The number made of the digits at the start of a port field's text, after an optional sign, in
 * base 10; 0 when there are none. A fraction or an exponent is cut off ("1e5" gives 1).
 */
export function parsePortField(text: string): number {
  const m = /^([+-]?)(\d+)/.exec(text);
  if (!m) return 0;
  const n = Number(m[2]);
  return m[1] === "-" ? -n : n;
}

function validPort(n: number): boolean {
  return n >= 1 && n <= 65535;
}

/** A random version 4 UUID, or "r-<ms in base 36>-<random base-36 digits>" without one. */
export function newRuleId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `r-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export interface AddForm {
  localPort: number;
  targetDevice: string;
  targetPort: number;
}

/** The first check that the form fails, as a text key, or null when it may be sent. */
export function checkAddForm(form: AddForm): string | null {
  if (!validPort(form.localPort)) return "forward.errLocalPort";
  if (form.targetDevice === "") return "forward.errChooseDevice";
  if (!validPort(form.targetPort)) return "forward.errTargetPort";
  return null;
}

/** The name a rule card shows for its target: the reference's alias, else the whole reference. */
export function ruleTargetName(targetDevice: string): string {
  return parseDeviceRef(targetDevice).alias || targetDevice;
}

export interface ForwardViewOptions {
  getRules: () => ForwardRule[];
  getDevices: () => Device[];
  getRunningMap: () => Record<string, boolean>;
  /** Ids of the rules that start again once the relay is back (empty when none wait). */
  getWaiting?: () => string[];
  onAdd: (rule: ForwardRule) => Promise<void>;
  onRemove: (id: string) => Promise<void>;
  onToggle: (rule: ForwardRule) => Promise<void>;
}

export function createForwardView(opts: ForwardViewOptions): View {
  const root = h("div", { class: "tab-content" });
  let addOpen = false;

  const setAddOpen = (open: boolean) => {
    addOpen = open;
    refresh();
  };

  const toggle = async (rule: ForwardRule, running: boolean) => {
    if (running && !(await showConfirm(t("forward.confirmStop")))) return;
    try {
      await opts.onToggle(rule);
    } catch (err) {
      void showAlert(t("forward.opFail", { msg: failureText(err) }));
    }
  };

  const remove = async (rule: ForwardRule) => {
    if (!(await showConfirm(t("forward.confirmDelete")))) return;
    try {
      await opts.onRemove(rule.id);
    } catch (err) {
      void showAlert(t("forward.opFail", { msg: failureText(err) }));
    }
  };

  const ruleCard = (rule: ForwardRule, running: boolean, waiting = false): HTMLElement =>
    h("div", { class: "forward-card" }, [
      h("button", { type: "button", class: "close-btn", title: t("forward.deleteRule"), click: () => void remove(rule) }, [
        icon(ICONS.close, 14),
      ]),
      h("div", { class: "forward-row-1" }, [
        h("div", { class: "status-with-control" }, [
          h("span", { class: `status-badge ${running ? "running" : waiting ? "waiting" : "stopped"}` }, [
            t(running ? "forward.running" : waiting ? "forward.waiting" : "forward.stopped"),
          ]),
          h(
            "button",
            {
              type: "button",
              class: `play-btn ${running ? "stop" : "play"}`,
              title: t(running ? "forward.stop" : "forward.start"),
              click: () => void toggle(rule, running),
            },
            [icon(running ? ICONS.pause : ICONS.play, 16)],
          ),
        ]),
      ]),
      h("div", { class: "forward-row-2" }, [
        h("div", { class: "forward-route-inline" }, [
          h("span", { class: "route-source" }, [`127.0.0.1:${rule.localPort}`]),
          icon(ICONS.arrow, 16, "route-arrow"),
          h("span", { class: "route-target", title: rule.targetDevice }, [
            `${ruleTargetName(rule.targetDevice)}:${rule.targetPort}`,
          ]),
        ]),
      ]),
    ]);

  const addDialog = (): HTMLElement => {
    const form: AddForm = { localPort: 0, targetDevice: "", targetPort: 22 };
    const portInput = (placeholder: string, value: string, set: (n: number) => void) =>
      h("input", {
        type: "number",
        placeholder,
        value,
        input: (ev: Event) => set(parsePortField((ev.target as HTMLInputElement).value)),
      });
    const choices = [
      h("option", { value: "" }, [t("forward.chooseDevice")]),
      ...opts.getDevices().map((d) => h("option", { value: deviceRef(d) }, [`${deviceName(d)} (${d.serial_number ?? ""})`])),
    ];
    const add = async () => {
      const problem = checkAddForm(form);
      if (problem) {
        void showAlert(t(problem));
        return;
      }
      const rule: ForwardRule = {
        id: newRuleId(),
        localPort: form.localPort,
        targetDevice: form.targetDevice,
        targetPort: form.targetPort,
        running: false,
      };
      try {
        await opts.onAdd(rule);
        setAddOpen(false);
      } catch (err) {
        void showAlert(t("forward.opFail", { msg: failureText(err) }));
      }
    };
    return h("div", { class: "modal-overlay" }, [
      h("div", { class: "modal" }, [
        h("h3", {}, [t("forward.addModalTitle")]),
        h("div", { class: "form-group" }, [
          h("label", {}, [t("forward.localPort")]),
          portInput(t("forward.localPortPlaceholder"), "", (n) => (form.localPort = n)),
        ]),
        h("div", { class: "form-group" }, [
          h("label", {}, [t("forward.targetDevice")]),
          h("select", { change: (ev: Event) => (form.targetDevice = (ev.target as HTMLSelectElement).value) }, choices),
        ]),
        h("div", { class: "form-group" }, [
          h("label", {}, [t("forward.targetPort")]),
          portInput(t("forward.targetPortPlaceholder"), "22", (n) => (form.targetPort = n)),
        ]),
        h("div", { class: "button-group" }, [
          h("button", { type: "button", class: "primary", click: () => void add() }, [t("forward.add")]),
          h("button", { type: "button", click: () => setAddOpen(false) }, [t("forward.cancel")]),
        ]),
      ]),
    ]);
  };

  const refresh = () => {
    const rules = opts.getRules();
    const runningMap = opts.getRunningMap();
    const waiting = new Set(opts.getWaiting ? opts.getWaiting() : []);
    root.replaceChildren(
      h("div", { class: "content-header" }, [
        h("h2", {}, [t("forward.title")]),
        h("button", { type: "button", class: "icon-button primary", title: t("forward.addRule"), click: () => setAddOpen(true) }, [
          icon(ICONS.plus, 18),
        ]),
      ]),
      rules.length === 0
        ? h("div", { class: "empty-state" }, [
            icon(ICONS.forward, 48),
            h("p", {}, [t("forward.empty")]),
            h("button", { type: "button", class: "primary small", click: () => setAddOpen(true) }, [t("forward.addRule")]),
          ])
        : h("div", { class: "forward-list" }, rules.map((r) => ruleCard(r, runningMap[r.id] === true, waiting.has(r.id)))),
      ...(addOpen ? [addDialog()] : []),
    );
  };

  refresh();
  return { root, refresh };
}
