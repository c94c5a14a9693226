// The forwarding view: rule cards with their live counters, start, stop, edit, delete, open and
// copy; start all and stop all; and the add and edit dialog.
import { h, icon } from "../dom";
import { shownFailure } from "../failure";
import { getLang, t } from "../i18n";
import { ICONS } from "../icons";
import { formatFailureTime, formatTraffic } from "../stats";
import { setTip } from "../tooltip";
import type { Device, ForwardRule, ForwardStats } from "../types";
import { deviceName, deviceRef, isOnline, parseDeviceRef, type View } from "./devices";
import { dialogOpen, showAlert, showConfirm } from "./dialogs";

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

/** The device of a rule per the device list: matched by serial number, else by alias. */
export function ruleDevice(targetDevice: string, devices: Device[]): Device | undefined {
  const { serial, alias } = parseDeviceRef(targetDevice);
  return (
    devices.find((d) => (d.serial_number ?? "") === serial && serial !== "") ??
    (alias !== "" ? devices.find((d) => d.alias === alias) : undefined)
  );
}

/** Whether a device reference can reach a device at all: it needs an alias after its "@". */
export function refHasAlias(targetDevice: string): boolean {
  return parseDeviceRef(targetDevice).alias !== "";
}

/** The rule (other than `exceptId`) that already uses `port` as its local port, if any. */
export function ruleOnPort(rules: ForwardRule[], port: number, exceptId = ""): ForwardRule | undefined {
  return rules.find((r) => r.localPort === port && r.id !== exceptId);
}

/**
 * Local ports to offer for a new rule, best first: from one above the highest port the rules use
 * (60022 without rules), upwards, skipping the rules' ports and wrapping to 1024.
 */
export function portCandidates(rules: ForwardRule[], count = 20): number[] {
  const used = new Set(rules.map((r) => r.localPort));
  const highest = rules.reduce((m, r) => (r.localPort > m ? r.localPort : m), 0);
  let port = highest > 0 && highest < 65535 ? highest + 1 : 60022;
  const out: number[] = [];
  for (let tries = 0; out.length < count && tries < 65535; tries++) {
    if (port > 65535) port = 1024;
    if (!used.has(port)) out.push(port);
    port++;
  }
  return out;
}

/** A failure of the start-all or stop-all run: the rule and the failure value. */
export interface BatchFailure {
  rule: ForwardRule;
  error: unknown;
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
  /** Stores the changed rule; a running rule is stopped and started again with it. */
  onUpdate?: (rule: ForwardRule, running: boolean) => Promise<void>;
  /** Starts (or stops) each of the rules in turn; answers the ones that failed. */
  onStartAll?: (rules: ForwardRule[]) => Promise<BatchFailure[]>;
  onStopAll?: (rules: ForwardRule[]) => Promise<BatchFailure[]>;
  /** Resolves when the agent could listen on the port now; rejects with its reason otherwise. */
  checkLocalPort?: (port: number) => Promise<void>;
  onOpen?: (port: number) => Promise<unknown>;
  onCopy?: (text: string) => Promise<void>;
}

export interface ForwardView extends View {
  /** Shows the counters of the running rules (by rule id) in their cards, in place. */
  setStats: (stats: Record<string, ForwardStats>) => void;
}

/** Copies a text: the clipboard interface where the page may use it, else a selected field. */
export async function copyText(text: string): Promise<void> {
  const clip = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clip && typeof clip.writeText === "function") {
    try {
      await clip.writeText(text);
      return;
    } catch {
      // not allowed here (no focus, no permission): fall back to the selection
    }
  }
  const field = h("textarea", { class: "copy-buffer", readonly: "true" });
  field.value = text;
  document.body.append(field);
  field.select();
  const ok = typeof document.execCommand === "function" && document.execCommand("copy");
  field.remove();
  if (!ok) throw new Error("copy refused");
}

interface DialogState {
  editing: ForwardRule | null; // null: a new rule
  wasRunning: boolean;
  form: AddForm;
  localText: string;
  targetText: string;
  warning: string;
  warningTip: string;
  suggestion: number;
  el: HTMLElement | null;
  check: number; // number of the latest port check; older answers are dropped
}

export function createForwardView(opts: ForwardViewOptions): ForwardView {
  const root = h("div", { class: "tab-content" });
  let dialog: DialogState | null = null;
  let stats: Record<string, ForwardStats> = {};
  let notice = "";
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  // Cards by rule id with the content they were built from, so that a refresh keeps the elements
  // whose content did not change: a pointer resting on one keeps a valid tooltip.
  const cards = new Map<string, { sig: string; el: HTMLElement; stats: HTMLElement }>();

  const alertFailure = (err: unknown, key = "forward.opFail") => {
    const shown = shownFailure(err);
    void showAlert(t(key, { msg: shown.text }), shown.original);
  };

  const showNotice = (text: string) => {
    notice = text;
    if (noticeTimer !== undefined) clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => {
      notice = "";
      noticeTimer = undefined;
      refresh();
    }, 5000);
    refresh();
  };

  const offlineDevice = (rule: ForwardRule): Device | undefined => {
    const d = ruleDevice(rule.targetDevice, opts.getDevices());
    return d && !isOnline(d) ? d : undefined;
  };

  const toggle = async (rule: ForwardRule, running: boolean) => {
    if (running && !(await showConfirm(t("forward.confirmStop")))) return;
    try {
      await opts.onToggle(rule);
    } catch (err) {
      alertFailure(err);
      return;
    }
    const off = running ? undefined : offlineDevice(rule);
    if (off) showNotice(t("forward.startedOffline", { name: deviceName(off) }));
  };

  const remove = async (rule: ForwardRule) => {
    if (!(await showConfirm(t("forward.confirmDelete")))) return;
    try {
      await opts.onRemove(rule.id);
    } catch (err) {
      alertFailure(err);
    }
  };

  const reportBatch = (failures: BatchFailure[]) => {
    if (failures.length === 0) return;
    const lines = failures.map((f) => `127.0.0.1:${f.rule.localPort}: ${shownFailure(f.error).text}`);
    const originals = failures.map((f) => shownFailure(f.error).original).filter((o) => o !== "");
    void showAlert(t("forward.opFail", { msg: lines.join("\n") }), originals.join("\n"));
  };

  const startAll = async () => {
    if (!opts.onStartAll) return;
    const running = opts.getRunningMap();
    const stopped = opts.getRules().filter((r) => running[r.id] !== true);
    if (stopped.length === 0) return;
    const failures = await opts.onStartAll(stopped);
    reportBatch(failures);
    const failed = new Set(failures.map((f) => f.rule.id));
    const offline = stopped.filter((r) => !failed.has(r.id)).map(offlineDevice).filter((d): d is Device => !!d);
    if (offline.length > 0) {
      showNotice(t("forward.startedOffline", { name: [...new Set(offline.map(deviceName))].join(", ") }));
    }
  };

  const stopAll = async () => {
    if (!opts.onStopAll) return;
    const running = opts.getRunningMap();
    const live = opts.getRules().filter((r) => running[r.id] === true);
    if (live.length === 0) return;
    if (!(await showConfirm(t("forward.confirmStopAll")))) return;
    reportBatch(await opts.onStopAll(live));
  };

  const open = async (rule: ForwardRule) => {
    if (!opts.onOpen) return;
    try {
      await opts.onOpen(rule.localPort);
    } catch (err) {
      alertFailure(err);
    }
  };

  const copy = async (rule: ForwardRule) => {
    const addr = `127.0.0.1:${rule.localPort}`;
    try {
      await (opts.onCopy ?? copyText)(addr);
      showNotice(t("forward.copied", { addr }));
    } catch {
      showNotice(t("forward.copyFail", { addr }));
    }
  };

  // ---- counters ----

  const fillStats = (el: HTMLElement, s: ForwardStats | undefined) => {
    if (!s) {
      el.replaceChildren();
      el.hidden = true;
      return;
    }
    el.hidden = false;
    const parts: HTMLElement[] = [
      h("div", { class: "stats-line" }, [
        h("span", { class: "stats-conns" }, [t("forward.statsConns", { n: s.openConnections })]),
        h("span", { class: "stats-traffic", tip: t("forward.statsTraffic") }, [formatTraffic(s)]),
      ]),
    ];
    if (s.lastFailure !== "") {
      const shown = shownFailure(s.lastFailure);
      const text = t("forward.lastFailure", { time: formatFailureTime(s.lastFailureAt), msg: shown.text });
      parts.push(h("div", { class: "stats-failure", tip: shown.original || undefined }, [text]));
    }
    el.replaceChildren(...parts);
  };

  const setStats = (next: Record<string, ForwardStats>) => {
    stats = next;
    const running = opts.getRunningMap();
    for (const [id, card] of cards) fillStats(card.stats, running[id] === true ? stats[id] : undefined);
  };

  // ---- cards ----

  const actionButton = (key: string, shape: keyof typeof ICONS, cls: string, click: () => void) =>
    h("button", { type: "button", class: `card-action ${cls}`, tip: t(key), click }, [
      icon(ICONS[shape], 15),
    ]);

  const buildCard = (rule: ForwardRule, running: boolean, waiting: boolean, off: Device | undefined) => {
    const statsEl = h("div", { class: "forward-stats" });
    const hasAlias = refHasAlias(rule.targetDevice);
    const el = h("div", { class: "forward-card", "data-rule": rule.id }, [
      h("button", { type: "button", class: "close-btn", tip: t("forward.deleteRule"), click: () => void remove(rule) }, [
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
              tip: t(running ? "forward.stop" : "forward.start"),
              click: () => void toggle(rule, running),
            },
            [icon(running ? ICONS.pause : ICONS.play, 16)],
          ),
          off &&
            h("span", { class: "offline-mark", tip: t("forward.deviceOffline", { name: deviceName(off) }) }, [
              t("forward.offline"),
            ]),
        ]),
        h("div", { class: "card-actions" }, [
          actionButton("forward.openInBrowser", "external", "open", () => void open(rule)),
          actionButton("forward.copyAddress", "copy", "copy", () => void copy(rule)),
          actionButton("forward.editRule", "edit", "edit", () => openDialog(rule)),
        ]),
      ]),
      h("div", { class: "forward-row-2" }, [
        h("div", { class: "forward-route-inline" }, [
          h("span", { class: "route-source" }, [`127.0.0.1:${rule.localPort}`]),
          icon(ICONS.arrow, 16, "route-arrow"),
          h(
            "span",
            {
              class: hasAlias ? "route-target" : "route-target no-alias",
              tip: hasAlias ? rule.targetDevice || undefined : `${rule.targetDevice} (${t("forward.noAliasRule")})`,
            },
            [`${ruleTargetName(rule.targetDevice)}:${rule.targetPort}`],
          ),
        ]),
      ]),
      statsEl,
    ]);
    fillStats(statsEl, running ? stats[rule.id] : undefined);
    return { el, stats: statsEl };
  };

  const ruleCards = (rules: ForwardRule[], runningMap: Record<string, boolean>, waitingIds: Set<string>): HTMLElement[] => {
    const lang = getLang();
    const seen = new Set<string>();
    const out: HTMLElement[] = [];
    for (const rule of rules) {
      const running = runningMap[rule.id] === true;
      const waiting = !running && waitingIds.has(rule.id);
      const off = offlineDevice(rule);
      const sig = JSON.stringify([lang, rule, running, waiting, off ? deviceName(off) : null]);
      let card = seen.has(rule.id) ? undefined : cards.get(rule.id);
      if (!card || card.sig !== sig) {
        const built = buildCard(rule, running, waiting, off);
        card = { sig, ...built };
        // A second rule with the same id (a stored file edited by hand) gets a card of its own.
        if (!seen.has(rule.id)) cards.set(rule.id, card);
      }
      seen.add(rule.id);
      out.push(card.el);
    }
    for (const id of [...cards.keys()]) if (!seen.has(id)) cards.delete(id);
    return out;
  };

  // ---- the add and edit dialog ----

  const closeDialog = () => {
    dialog = null;
    document.removeEventListener("keydown", onDialogKey);
    refresh();
  };

  const onDialogKey = (ev: KeyboardEvent) => {
    if (!dialog || dialogOpen()) return; // a confirm or alert above answers its own keys
    if (ev.key === "Escape") {
      ev.preventDefault();
      closeDialog();
    }
  };

  const setWarning = (text: string, tip = "") => {
    if (!dialog) return;
    dialog.warning = text;
    dialog.warningTip = tip;
    const el = dialog.el?.querySelector<HTMLElement>(".field-warning");
    if (el) {
      el.textContent = text;
      el.hidden = text === "";
      setTip(el, tip);
    }
  };

  /** Warns at once when the local port is another rule's or another program's. */
  const checkPort = async (port: number) => {
    const d = dialog;
    if (!d) return;
    const seq = ++d.check;
    if (port < 1 || port > 65535) {
      setWarning("");
      return;
    }
    const other = ruleOnPort(opts.getRules(), port, d.editing?.id ?? "");
    if (other) {
      setWarning(t("forward.errLocalPortUsed", { port }));
      return;
    }
    // The edited rule's own running listener holds its port: that is no conflict.
    if (d.editing && d.wasRunning && d.editing.localPort === port) {
      setWarning("");
      return;
    }
    if (!opts.checkLocalPort) return;
    try {
      await opts.checkLocalPort(port);
      if (dialog === d && d.check === seq) setWarning("");
    } catch (err) {
      if (dialog !== d || d.check !== seq) return;
      const shown = shownFailure(err);
      setWarning(t("forward.portHeld", { port, msg: shown.text }), shown.original);
    }
  };

  const findSuggestion = async (d: DialogState) => {
    if (!opts.checkLocalPort) return;
    for (const port of portCandidates(opts.getRules())) {
      try {
        await opts.checkLocalPort(port);
      } catch {
        continue;
      }
      if (dialog !== d) return;
      d.suggestion = port;
      const btn = d.el?.querySelector<HTMLButtonElement>(".port-suggestion");
      if (btn) {
        btn.textContent = t("forward.useFreePort", { port });
        btn.hidden = false;
      }
      return;
    }
  };

  const deviceChoices = (d: DialogState): HTMLOptionElement[] => {
    const devices = opts.getDevices();
    const choices = [h("option", { value: "" }, [t("forward.chooseDevice")])];
    let current = d.form.targetDevice === "";
    for (const dev of devices) {
      const ref = deviceRef(dev);
      const noAlias = !dev.alias;
      let text = `${deviceName(dev)} (${dev.serial_number ?? ""})`;
      if (noAlias) text += ` - ${t("forward.noAlias")}`;
      else if (!isOnline(dev)) text += ` - ${t("forward.offline")}`;
      if (ref === d.form.targetDevice) current = true;
      // A device without an alias cannot be reached, so it cannot be chosen.
      choices.push(h("option", { value: ref, disabled: noAlias, class: isOnline(dev) ? undefined : "offline" }, [text]));
    }
    // An edited rule whose device left the list keeps its reference as a choice.
    if (!current) choices.push(h("option", { value: d.form.targetDevice }, [d.form.targetDevice]));
    for (const o of choices) if (o.value === d.form.targetDevice) o.selected = true;
    return choices;
  };

  const submit = async () => {
    const d = dialog;
    if (!d) return;
    const problem = checkAddForm(d.form);
    if (problem) {
      void showAlert(t(problem));
      return;
    }
    const rule: ForwardRule = {
      id: d.editing ? d.editing.id : newRuleId(),
      localPort: d.form.localPort,
      targetDevice: d.form.targetDevice,
      targetPort: d.form.targetPort,
      running: d.editing ? d.editing.running : false,
    };
    try {
      if (d.editing && opts.onUpdate) await opts.onUpdate(rule, d.wasRunning);
      else await opts.onAdd(rule);
      if (dialog === d) closeDialog();
    } catch (err) {
      alertFailure(err);
    }
  };

  const buildDialog = (d: DialogState): HTMLElement => {
    const portInput = (placeholder: string, text: () => string, set: (text: string) => void, first = false) =>
      h("input", {
        type: "number",
        placeholder,
        value: text(),
        class: first ? "first-field" : undefined,
        input: (ev: Event) => set((ev.target as HTMLInputElement).value),
      });
    const local = portInput(t("forward.localPortPlaceholder"), () => d.localText, (text) => {
      d.localText = text;
      d.form.localPort = parsePortField(text);
      void checkPort(d.form.localPort);
    }, true);
    const suggestion = h(
      "button",
      {
        type: "button",
        class: "port-suggestion",
        click: () => {
          d.localText = String(d.suggestion);
          d.form.localPort = d.suggestion;
          (local as HTMLInputElement).value = d.localText;
          void checkPort(d.suggestion);
          local.focus();
        },
      },
      [d.suggestion ? t("forward.useFreePort", { port: d.suggestion }) : ""],
    );
    suggestion.hidden = d.suggestion === 0 || d.editing !== null;
    const warning = h("div", { class: "field-warning", role: "status", tip: d.warningTip || undefined }, [d.warning]);
    warning.hidden = d.warning === "";
    const select = h(
      "select",
      { change: (ev: Event) => (d.form.targetDevice = (ev.target as HTMLSelectElement).value) },
      deviceChoices(d),
    );
    const box = h("div", { class: "modal" }, [
      h("h3", {}, [t(d.editing ? "forward.editModalTitle" : "forward.addModalTitle")]),
      h("div", { class: "form-group" }, [
        h("div", { class: "label-row" }, [h("label", {}, [t("forward.localPort")]), suggestion]),
        local,
        warning,
      ]),
      h("div", { class: "form-group" }, [h("label", {}, [t("forward.targetDevice")]), select]),
      h("div", { class: "form-group" }, [
        h("label", {}, [t("forward.targetPort")]),
        portInput(t("forward.targetPortPlaceholder"), () => d.targetText, (text) => {
          d.targetText = text;
          d.form.targetPort = parsePortField(text);
        }),
      ]),
      h("div", { class: "button-group" }, [
        h("button", { type: "button", class: "primary", click: () => void submit() }, [
          t(d.editing ? "forward.save" : "forward.add"),
        ]),
        h("button", { type: "button", click: () => closeDialog() }, [t("forward.cancel")]),
      ]),
    ]);
    // Enter in a field submits; on a button it presses that button, as usual.
    box.addEventListener("keydown", (ev) => {
      const target = ev.target as HTMLElement;
      if (ev.key === "Enter" && (target.tagName === "INPUT" || target.tagName === "SELECT")) {
        ev.preventDefault();
        void submit();
      }
    });
    return h("div", { class: "modal-overlay" }, [box]);
  };

  const openDialog = (editing: ForwardRule | null) => {
    if (dialog) document.removeEventListener("keydown", onDialogKey);
    const running = editing ? opts.getRunningMap()[editing.id] === true : false;
    dialog = {
      editing,
      wasRunning: running,
      form: editing
        ? { localPort: editing.localPort, targetDevice: editing.targetDevice, targetPort: editing.targetPort }
        : { localPort: 0, targetDevice: "", targetPort: 22 },
      localText: editing ? String(editing.localPort) : "",
      targetText: editing ? String(editing.targetPort) : "22",
      warning: "",
      warningTip: "",
      suggestion: 0,
      el: null,
      check: 0,
    };
    document.addEventListener("keydown", onDialogKey);
    refresh();
    const first = dialog.el?.querySelector<HTMLInputElement>(".first-field");
    first?.focus();
    if (!editing) void findSuggestion(dialog);
  };

  const refresh = () => {
    const rules = opts.getRules();
    const runningMap = opts.getRunningMap();
    const waiting = new Set(opts.getWaiting ? opts.getWaiting() : []);
    const anyStopped = rules.some((r) => runningMap[r.id] !== true);
    const anyRunning = rules.some((r) => runningMap[r.id] === true);
    let dialogEl: HTMLElement | null = null;
    if (dialog) {
      // The open dialog keeps its element (and so the typed values and the focus); only its
      // device list follows the state.
      if (!dialog.el) dialog.el = buildDialog(dialog);
      else {
        const select = dialog.el.querySelector("select");
        if (select) select.replaceChildren(...deviceChoices(dialog));
      }
      dialogEl = dialog.el;
    }
    const focused = document.activeElement;
    const parts: (HTMLElement | false | null)[] = [
      h("div", { class: "content-header" }, [
        h("h2", {}, [t("forward.title")]),
        h("div", { class: "header-actions" }, [
          rules.length > 0 &&
            h(
              "button",
              { type: "button", class: "icon-button start-all", tip: t("forward.startAll"), disabled: !anyStopped, click: () => void startAll() },
              [icon(ICONS.play, 16)],
            ),
          rules.length > 0 &&
            h(
              "button",
              { type: "button", class: "icon-button stop-all", tip: t("forward.stopAll"), disabled: !anyRunning, click: () => void stopAll() },
              [icon(ICONS.pause, 16)],
            ),
          h("button", { type: "button", class: "icon-button primary", tip: t("forward.addRule"), click: () => openDialog(null) }, [
            icon(ICONS.plus, 18),
          ]),
        ]),
      ]),
      notice !== "" && h("div", { class: "forward-notice", role: "status", click: () => { notice = ""; refresh(); } }, [notice]),
      rules.length === 0
        ? h("div", { class: "empty-state" }, [
            icon(ICONS.forward, 48),
            h("p", {}, [t("forward.empty")]),
            h("button", { type: "button", class: "primary small", click: () => openDialog(null) }, [t("forward.addRule")]),
          ])
        : h("div", { class: "forward-list" }, ruleCards(rules, runningMap, waiting)),
      dialogEl,
    ];
    root.replaceChildren(...parts.filter((p): p is HTMLElement => !!p));
    // Moving the dialog's element drops the focus inside it; put it back.
    if (focused instanceof HTMLElement && dialogEl?.contains(focused) && document.activeElement !== focused) focused.focus();
  };

  refresh();
  return { root, refresh, setStats };
}
