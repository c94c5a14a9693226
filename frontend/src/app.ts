// The page's frame: state store wiring, change events, loaders, render with its two modes, the
// layout update, navigation, the connect action and the boot sequence.
import { api, EVENTS, eventsOn } from "./api";
import { failureText, shownFailure } from "./failure";
import { toStatsMap } from "./stats";
import { onLangChange, t } from "./i18n";
import { createStore, type Store } from "./store";
import { setTip } from "./tooltip";
import type { AppState, Device, ForwardRule, ReconnectState, Settings, StatusResponse, TabKey } from "./types";
import { createConnectView } from "./views/connect";
import { createDevicesView } from "./views/devices";
import { createForwardView, type BatchFailure, type ForwardView } from "./views/forward";
import { createMainLayout, TAB_KEYS, type LayoutHandle } from "./views/layout";
import { createStatusView, secondsLeft } from "./views/status";

export type Mode = "connect" | "main";

export function initialState(): AppState {
  return {
    status: { connected: false, serverAddr: "", username: "", forwardStatus: {} },
    devices: [],
    rules: [],
    savedSeed: "",
    activeTab: "devices",
    connecting: false,
    settings: { autoReconnect: false, startRulesAtLaunch: false },
    tick: 0,
    startAtLogin: false,
    accountName: "",
  };
}

/** How often the forwarding view asks for the running rules' counters while it is shown. */
export const STATS_INTERVAL_MS = 1000;

function toReconnect(value: unknown): ReconnectState | undefined {
  if (!value || typeof value !== "object") return undefined;
  const r = value as Partial<ReconnectState>;
  return {
    attempt: typeof r.attempt === "number" ? r.attempt : 0,
    inMs: typeof r.inMs === "number" ? r.inMs : 0,
    rules: Array.isArray(r.rules) ? r.rules.filter((x): x is string => typeof x === "string") : [],
  };
}

function toSettings(value: unknown): Settings {
  const s = (value && typeof value === "object" ? value : {}) as Partial<Settings>;
  return { autoReconnect: s.autoReconnect === true, startRulesAtLaunch: s.startRulesAtLaunch === true };
}

/** A status record as the page keeps it: a new record, missing members at their empty values. */
export function toStatus(value: unknown): StatusResponse {
  const s = (value && typeof value === "object" ? value : {}) as Partial<StatusResponse>;
  const out: StatusResponse = {
    connected: s.connected === true,
    serverAddr: typeof s.serverAddr === "string" ? s.serverAddr : "",
    username: typeof s.username === "string" ? s.username : "",
    forwardStatus: s.forwardStatus && typeof s.forwardStatus === "object" ? s.forwardStatus : {},
  };
  if (typeof s.endReason === "string" && s.endReason !== "") out.endReason = s.endReason;
  const reconnect = toReconnect(s.reconnecting);
  if (reconnect) {
    out.reconnecting = reconnect;
    out.receivedAt = Date.now();
  }
  return out;
}

function toList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export interface App {
  store: Store<AppState>;
  render: () => void;
  boot: () => Promise<void>;
  connectAction: (seed: string) => Promise<void>;
  loadStatus: () => Promise<void>;
  loadRules: () => Promise<void>;
  loadDevices: () => Promise<void>;
  mode: () => Mode | null;
  layout: () => LayoutHandle | null;
  /** Whether the counters of the running rules are being polled right now. */
  polling: () => boolean;
  /** Drops the render and the language listener (tests make several apps in one document). */
  dispose: () => void;
}

/** Wires the page into `root`: event handlers, render and language listener. Boot is separate. */
export function createApp(root: HTMLElement): App {
  const store = createStore<AppState>(initialState());
  const { getState, setState } = store;
  let mode: Mode | null = null;
  let layout: LayoutHandle | null = null;
  let forwardView: ForwardView | null = null;
  let statsTimer: ReturnType<typeof setInterval> | undefined;
  let statsBusy = false;
  // What the key field holds while the connect view is up; a language switch rebuilds the view
  // with it instead of the saved key.
  let typedSeed: string | null = null;

  // Change events from the agent.
  eventsOn(EVENTS.StatusChanged, (payload) => {
    const status = toStatus(payload);
    setState({ status });
    if (!status.connected) setState({ devices: [] });
    // A connect has stored the account's name in the configuration before it announces itself.
    else void loadAccount();
  });
  eventsOn(EVENTS.ForwardChanged, (payload) => setState({ rules: toList<ForwardRule>(payload) }));
  eventsOn(EVENTS.DevicesChanged, (payload) => setState({ devices: toList<Device>(payload) }));

  // Loaders: each reads one thing into the store and never fails outward.
  const loadStatus = async () => {
    try {
      setState({ status: toStatus(await api.getStatus()) });
    } catch (err) {
      console.error("获取状态失败:", failureText(err));
    }
  };
  const loadRules = async () => {
    try {
      setState({ rules: toList<ForwardRule>(await api.getRules()) });
    } catch (err) {
      console.error("获取规则失败:", failureText(err));
    }
  };
  const loadSettings = async () => {
    try {
      setState({ settings: toSettings(await api.getSettings()) });
    } catch (err) {
      console.error("获取设置失败:", failureText(err));
    }
  };
  const loadDevices = async () => {
    try {
      setState({ devices: toList<Device>(await api.listDevices()) });
    } catch (err) {
      console.error("获取设备列表失败:", failureText(err));
    }
  };

  const loadStartAtLogin = async () => {
    try {
      setState({ startAtLogin: (await api.getStartAtLogin()) === true });
    } catch (err) {
      console.error("获取登录时启动失败:", failureText(err));
    }
  };

  // The account's name as the relay reported it at the last connect (the configuration's username).
  const loadAccount = async () => {
    try {
      const config = await api.getConfig();
      setState({ accountName: typeof config?.username === "string" ? config.username : "" });
    } catch (err) {
      console.error("获取配置失败:", failureText(err));
    }
  };

  // Counters of the running rules, asked about once a second while the forwarding view is shown.
  const pollStats = async () => {
    const view = forwardView;
    if (!view || statsBusy || (typeof document !== "undefined" && document.hidden)) return;
    const running = getState().status.forwardStatus ?? {};
    if (!Object.values(running).some((v) => v === true)) {
      view.setStats({});
      return;
    }
    statsBusy = true;
    try {
      const stats = toStatsMap(await api.getForwardStats());
      if (forwardView === view) view.setStats(stats);
    } catch (err) {
      console.warn("获取转发统计失败:", failureText(err));
    } finally {
      statsBusy = false;
    }
  };

  const syncPolling = () => {
    const wanted = mode === "main" && layout !== null && getState().activeTab === "forward";
    if (wanted && statsTimer === undefined) {
      statsTimer = setInterval(() => void pollStats(), STATS_INTERVAL_MS);
      void pollStats();
    } else if (!wanted && statsTimer !== undefined) {
      clearInterval(statsTimer);
      statsTimer = undefined;
    }
  };

  const runAll = async (rules: ForwardRule[], step: (rule: ForwardRule) => Promise<unknown>): Promise<BatchFailure[]> => {
    const failures: BatchFailure[] = [];
    try {
      for (const rule of rules) {
        try {
          await step(rule);
        } catch (error) {
          failures.push({ rule, error });
        }
      }
    } finally {
      await loadStatus();
    }
    return failures;
  };

  const connectAction = async (seed: string) => {
    setState({ connecting: true });
    try {
      await api.connect(seed);
      await Promise.all([loadDevices(), loadRules(), loadStatus()]);
    } finally {
      setState({ connecting: false });
    }
  };

  const navigate = (tab: TabKey) => {
    if (getState().activeTab !== tab) setState({ activeTab: tab });
    if (tab === "status") void loadStartAtLogin();
  };

  const buildMainLayout = (): LayoutHandle => {
    const tabs = {
      devices: createDevicesView({
        getDevices: () => getState().devices,
        onRefresh: () => void loadDevices(),
      }),
      forward: (forwardView = createForwardView({
        getRules: () => getState().rules,
        getDevices: () => getState().devices,
        getRunningMap: () => getState().status.forwardStatus ?? {},
        getWaiting: () => getState().status.reconnecting?.rules ?? [],
        onAdd: async (rule) => {
          await api.addRule(rule);
        },
        onRemove: async (id) => {
          await api.removeRule(id);
          await loadRules();
        },
        onToggle: async (rule) => {
          await api.toggleForward(rule);
          await loadStatus();
        },
        onUpdate: async (rule, running) => {
          // A running rule listens on its old port: stop it, store the change, start it anew.
          // The status is read again after the stop so that the changed card is not shown as
          // running on its new port before the start has answered.
          try {
            if (running) {
              await api.stopForward(rule.id);
              await loadStatus();
            }
            await api.updateRule(rule);
            if (running) await api.startForward(rule);
          } finally {
            await loadStatus();
          }
        },
        onStartAll: (rules) => runAll(rules, (r) => api.startForward(r)),
        onStopAll: (rules) => runAll(rules, (r) => api.stopForward(r.id)),
        checkLocalPort: (port) => api.checkLocalPort(port),
        onOpen: (port) => api.openLocalAddress(port),
      })),
      status: createStatusView({
        getStatus: () => getState().status,
        getDevices: () => getState().devices,
        getAccount: () => getState().accountName,
        onDisconnect: async () => {
          await api.disconnect();
        },
        getSettings: () => getState().settings,
        onSetSettings: async (next) => {
          await api.setSettings(next);
          setState({ settings: next });
        },
        getStartAtLogin: () => getState().startAtLogin,
        onStartAtLogin: async (on) => {
          try {
            await api.setStartAtLogin(on);
          } finally {
            await loadStartAtLogin();
          }
        },
      }),
    };
    return createMainLayout({ tabs, onNavigate: navigate });
  };

  const updateLayout = (handle: LayoutHandle) => {
    const state = getState();
    for (const key of TAB_KEYS) {
      handle.navButtons[key].className = key === state.activeTab ? "nav-icon active" : "nav-icon";
    }
    const connected = state.status.connected;
    const reconnect = state.status.reconnecting;
    const indicator = connected ? "connected" : reconnect ? "reconnecting" : "disconnected";
    handle.connIndicator.className = `connection-indicator ${indicator}`;
    setTip(handle.connIndicator, t(`nav.${indicator}`));
    // The notice names why the session ended while the agent brings it back.
    if (!connected && reconnect) {
      const parts = [t("status.reconnecting", { n: reconnect.attempt, s: secondsLeft(state.status, Date.now()) })];
      if (state.status.endReason) parts.push(t("status.lastEnd", { msg: shownFailure(state.status.endReason).text }));
      handle.noticeBar.textContent = parts.join(" · ");
      handle.noticeBar.hidden = false;
    } else {
      handle.noticeBar.textContent = "";
      handle.noticeBar.hidden = true;
    }
    for (const key of TAB_KEYS) handle.tabs[key].refresh();
    const active =
      state.activeTab === "devices" ? handle.tabs.devices : state.activeTab === "forward" ? handle.tabs.forward : handle.tabs.status;
    const holder = handle.contentHolder;
    // Re-inserting the same element would restart its fade-in, so only swap when it differs.
    if (holder.childNodes.length !== 1 || holder.firstChild !== active.root) holder.replaceChildren(active.root);
  };

  const render = () => {
    const state = getState();
    // While a reconnect is pending the main view stays, showing what waits.
    const live = state.status.connected || state.status.reconnecting !== undefined;
    const wanted: Mode = live && !state.connecting ? "main" : "connect";
    if (wanted !== mode) {
      mode = wanted;
      layout = null;
      forwardView = null;
      if (wanted === "connect") {
        const initialSeed = typedSeed ?? state.savedSeed;
        root.replaceChildren(
          createConnectView({
            initialSeed,
            onConnect: connectAction,
            onSeedChange: (seed) => (typedSeed = seed),
            notice: state.status.endReason,
          }),
        );
      } else {
        typedSeed = null;
        const handle = buildMainLayout();
        layout = handle;
        updateLayout(handle);
        root.replaceChildren(handle.root);
      }
    } else if (mode === "main" && layout) {
      updateLayout(layout);
    }
    syncPolling();
  };

  const unsubscribeRender = store.subscribe(() => render());

  // The countdown of a pending reconnect moves once a second.
  let ticker: ReturnType<typeof setInterval> | null = null;
  const unsubscribeTicker = store.subscribe((next) => {
    const waiting = next.status.reconnecting !== undefined;
    if (waiting && ticker === null) {
      ticker = setInterval(() => setState((s) => ({ tick: s.tick + 1 })), 1000);
    } else if (!waiting && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
  });

  const unsubscribeLang = onLangChange(() => {
    if (mode !== "connect") typedSeed = null;
    mode = null;
    layout = null;
    forwardView = null;
    // The new forwarding view starts without counters: ask at once rather than in a second.
    if (statsTimer !== undefined) clearInterval(statsTimer);
    statsTimer = undefined;
    render();
  });

  const boot = async () => {
    render();
    void loadSettings();
    let status: StatusResponse;
    let seed: string;
    try {
      const [rawStatus, config] = await Promise.all([api.getStatus(), api.getConfig()]);
      status = toStatus(rawStatus);
      seed = typeof config?.keySeed === "string" ? config.keySeed : "";
      const accountName = status.connected && typeof config?.username === "string" ? config.username : "";
      setState({ status, rules: toList<ForwardRule>(config?.rules), savedSeed: seed, accountName });
    } catch (err) {
      console.error("bootstrap 失败:", failureText(err));
      return;
    }
    if (mode === "connect") {
      mode = null;
      render();
    }
    if (status.connected) {
      await loadDevices();
      return;
    }
    if (seed !== "") {
      setState({ connecting: true });
      try {
        await api.connect(seed);
        await Promise.all([loadDevices(), loadStatus()]);
      } catch (err) {
        console.warn("自动连接失败:", failureText(err));
      } finally {
        setState({ connecting: false });
      }
    }
  };

  return {
    store,
    render,
    boot,
    connectAction,
    loadStatus,
    loadRules,
    loadDevices,
    mode: () => mode,
    layout: () => layout,
    polling: () => statsTimer !== undefined,
    dispose: () => {
      unsubscribeRender();
      unsubscribeLang();
      unsubscribeTicker();
      if (ticker !== null) clearInterval(ticker);
      if (statsTimer !== undefined) clearInterval(statsTimer);
      statsTimer = undefined;
    },
  };
}
