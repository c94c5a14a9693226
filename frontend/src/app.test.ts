import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_MISSING, setBridge } from "./bridge";
import { LANG_STORAGE_KEY } from "./i18n";
import { deferred, flush } from "./testing/fake_bridge";
import { $, $$, agentBridge, bootPage, DEVICES, RULE, SEED, startPage, status, typeInto, type Page } from "./testing/page";

let page: Page | null = null;

afterEach(() => {
  page?.app.dispose();
  page = null;
  setBridge(null);
  document.body.replaceChildren();
  localStorage.clear();
});

function keyField(): HTMLInputElement {
  return $(".connect-screen input") as HTMLInputElement;
}

describe("change events", () => {
  it("subscribes the three events and applies their payloads", () => {
    const bridge = agentBridge();
    page = startPage(bridge);
    const { store } = page.app;
    for (const name of ["status-changed", "forward-changed", "devices-changed"]) {
      expect(bridge.subscribed(name), name).toBe(1);
    }
    bridge.emit("devices-changed", DEVICES);
    expect(store.getState().devices).toBe(DEVICES);
    bridge.emit("devices-changed", null);
    expect(store.getState().devices).toEqual([]);
    const rules = [RULE];
    bridge.emit("forward-changed", rules);
    expect(store.getState().rules).toBe(rules);
    bridge.emit("forward-changed", undefined);
    expect(store.getState().rules).toEqual([]);
  });

  it("status-changed that says not connected empties the devices as a second change", () => {
    const bridge = agentBridge();
    page = startPage(bridge);
    const { store } = page.app;
    store.setState({ devices: DEVICES, savedSeed: "s", activeTab: "status", connecting: true });
    const seen: { connected: boolean; devices: number }[] = [];
    store.subscribe((s) => seen.push({ connected: s.status.connected, devices: s.devices.length }));

    bridge.emit("status-changed", status(true, { "rule-1": true }));
    expect(seen).toEqual([{ connected: true, devices: 2 }]);
    expect(store.getState().status.forwardStatus).toEqual({ "rule-1": true });

    bridge.emit("status-changed", status(false));
    expect(seen).toEqual([
      { connected: true, devices: 2 },
      { connected: false, devices: 2 },
      { connected: false, devices: 0 },
    ]);
    // handlers leave the page's own fields alone
    expect(store.getState()).toMatchObject({ savedSeed: "s", activeTab: "status", connecting: true });
  });

  it("a status without forwardStatus counts as no rule running", () => {
    const bridge = agentBridge();
    page = startPage(bridge);
    bridge.emit("status-changed", { connected: true, serverAddr: "x", username: "u" });
    expect(page.app.store.getState().status.forwardStatus).toEqual({});
  });
});

describe("loaders", () => {
  it("write their console line and keep the field when the call fails", async () => {
    const bridge = agentBridge()
      .handle("GetStatus", () => {
        throw "SSH 会话已断开";
      })
      .handle("GetRules", () => {
        throw { message: "rules gone" };
      })
      .handle("ListDevices", () => {
        throw "未连接到 SSH 服务器";
      });
    page = startPage(bridge);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { store } = page.app;
    store.setState({ devices: DEVICES, rules: [RULE] });
    const before = store.getState();
    await Promise.all([page.app.loadStatus(), page.app.loadRules(), page.app.loadDevices()]);
    expect(store.getState()).toBe(before);
    expect(error.mock.calls).toEqual(
      expect.arrayContaining([
        ["获取状态失败:", "SSH 会话已断开"],
        ["获取规则失败:", "rules gone"],
        ["获取设备列表失败:", "未连接到 SSH 服务器"],
      ]),
    );
  });

  it("count a missing list as an empty list", async () => {
    const bridge = agentBridge()
      .handle("GetRules", () => null)
      .handle("ListDevices", () => undefined);
    page = startPage(bridge);
    page.app.store.setState({ devices: DEVICES, rules: [RULE] });
    await page.app.loadRules();
    await page.app.loadDevices();
    expect(page.app.store.getState().rules).toEqual([]);
    expect(page.app.store.getState().devices).toEqual([]);
  });

  it("a load status that says not connected shows the connect view but keeps the devices", async () => {
    const bridge = agentBridge().handle("GetStatus", () => status(true)).handle("ListDevices", () => DEVICES);
    page = await bootPage(bridge);
    expect(page.app.mode()).toBe("main");
    bridge.handle("GetStatus", () => status(false));
    await page.app.loadStatus();
    expect(page.app.mode()).toBe("connect");
    expect($$(".connect-screen")).toHaveLength(1);
    expect(page.app.store.getState().devices).toBe(DEVICES);
  });
});

describe("boot", () => {
  it("without a saved seed shows an empty key field and makes no connect", async () => {
    const bridge = agentBridge();
    page = await bootPage(bridge);
    expect(bridge.methods().sort()).toEqual(["GetConfig", "GetSettings", "GetStatus"]);
    expect(page.app.mode()).toBe("connect");
    expect(keyField().value).toBe("");
    expect(keyField().type).toBe("password");
  });

  it("with a saved seed fills the field and connects automatically, loading devices and status", async () => {
    const connect = deferred<void>();
    const bridge = agentBridge()
      .handle("GetConfig", () => ({ keySeed: SEED, rules: [RULE] }))
      .handle("Connect", () => connect.promise)
      .handle("ListDevices", () => DEVICES);
    page = startPage(bridge);
    const booted = page.app.boot();
    await flush();
    // the automatic connect runs with the form face showing the saved seed, not the busy face
    expect(bridge.calls.find((c) => c.method === "Connect")?.args).toEqual([SEED]);
    expect(page.app.store.getState().connecting).toBe(true);
    expect(keyField().value).toBe(SEED);
    expect($$(".spinning")).toHaveLength(0);
    expect(page.app.store.getState().rules).toEqual([RULE]);

    // the agent announces the connection before the call answers; the mode waits for the loads
    bridge.emit("status-changed", status(true));
    expect(page.app.mode()).toBe("connect");
    bridge.handle("GetStatus", () => status(true, { "rule-1": true }));
    connect.resolve();
    await booted;
    expect(page.app.mode()).toBe("main");
    expect(page.app.store.getState().connecting).toBe(false);
    expect(page.app.store.getState().devices).toBe(DEVICES);
    expect(page.app.store.getState().status.forwardStatus).toEqual({ "rule-1": true });
    expect(bridge.methods()).not.toContain("GetRules");
    expect($$(".device-card")).toHaveLength(2);
  });

  it("when the agent is already connected comes up in the main layout and loads only the devices", async () => {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("GetConfig", () => ({ keySeed: SEED, rules: null }))
      .handle("ListDevices", () => DEVICES);
    page = await bootPage(bridge);
    expect(page.app.mode()).toBe("main");
    expect(bridge.methods().sort()).toEqual(["GetConfig", "GetSettings", "GetStatus", "ListDevices"]);
    expect(page.app.store.getState().rules).toEqual([]);
    expect($$(".app-layout")).toHaveLength(1);
  });

  it("logs a failed status or configuration read and stays on the empty connect view", async () => {
    const bridge = agentBridge()
      .handle("GetConfig", () => {
        throw "读取配置失败";
      })
      .handle("Connect", () => undefined);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    page = await bootPage(bridge);
    expect(error).toHaveBeenCalledWith("bootstrap 失败:", "读取配置失败");
    expect(bridge.methods()).not.toContain("Connect");
    expect(keyField().value).toBe("");
  });

  it("logs a failed automatic connect as a warning and keeps the saved seed", async () => {
    const bridge = agentBridge()
      .handle("GetConfig", () => ({ keySeed: SEED }))
      .handle("Connect", () => {
        throw "SSH 认证失败";
      });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    page = await bootPage(bridge);
    expect(warn).toHaveBeenCalledWith("自动连接失败:", "SSH 认证失败");
    expect(page.app.store.getState().connecting).toBe(false);
    expect(keyField().value).toBe(SEED);
    expect($$(".error-message")).toHaveLength(0);
  });

  it("without a host bridge logs the bridge failure", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    page = startPage(agentBridge());
    setBridge(null);
    await page.app.boot();
    expect(error).toHaveBeenCalledWith("bootstrap 失败:", BRIDGE_MISSING);
    expect(page.app.mode()).toBe("connect");
  });
});

describe("connect action through the connect view", () => {
  it("keeps the busy face until the loads are done, then shows the main layout", async () => {
    const connect = deferred<void>();
    const devices = deferred<unknown>();
    const bridge = agentBridge()
      .handle("Connect", () => connect.promise)
      .handle("ListDevices", () => devices.promise)
      .handle("GetRules", () => null);
    page = await bootPage(bridge);
    typeInto(keyField(), `  ${SEED} `);
    $(".connect-button").click();
    expect($$(".connect-logo.spinning")).toHaveLength(1);
    expect($(".connect-screen h1").textContent).toBe("Connecting...");
    expect($(".connect-subtitle").textContent).toBe("Please wait");
    expect(bridge.calls.find((c) => c.method === "Connect")?.args).toEqual([`  ${SEED} `]);

    bridge.emit("status-changed", status(true));
    bridge.handle("GetStatus", () => status(true));
    connect.resolve();
    await flush();
    expect(page.app.mode()).toBe("connect");
    expect(bridge.methods()).toEqual(expect.arrayContaining(["ListDevices", "GetRules", "GetStatus"]));
    devices.resolve(DEVICES);
    await flush();
    expect(page.app.mode()).toBe("main");
    // an account without rules whose list arrived missing shows the empty forwarding view
    expect(page.app.store.getState().rules).toEqual([]);
  });

  it("shows the agent's message as text in the error box and keeps the typed seed", async () => {
    const message = '<img src="x" onerror="window.__owned=1">解析失败';
    const bridge = agentBridge().handle("Connect", () => {
      throw message;
    });
    page = await bootPage(bridge);
    typeInto(keyField(), "abc");
    $(".connect-button").click();
    await flush();
    const box = $(".error-message");
    expect(box.textContent).toBe(message);
    expect(box.querySelector("img")).toBeNull();
    expect(box.querySelector("svg")).not.toBeNull();
    expect(keyField().value).toBe("abc");
    expect(page.app.store.getState().connecting).toBe(false);
    expect(page.app.mode()).toBe("connect");
    // the next submit clears the old error while it runs
    bridge.handle("Connect", () => deferred().promise);
    $(".connect-button").click();
    expect($$(".error-message")).toHaveLength(0);
  });

  it("disables Connect while the field is empty and submits on Enter only with text", async () => {
    const bridge = agentBridge().handle("Connect", () => deferred().promise);
    page = await bootPage(bridge);
    const button = () => $(".connect-button") as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    keyField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    expect(bridge.methods()).not.toContain("Connect");
    typeInto(keyField(), "x");
    expect(button().disabled).toBe(false);
    typeInto(keyField(), "");
    expect(button().disabled).toBe(true);
    typeInto(keyField(), "k");
    keyField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    expect(bridge.calls.filter((c) => c.method === "Connect").map((c) => c.args)).toEqual([["k"]]);
  });

  it("after a disconnect offers the seed saved at start, not the one typed later", async () => {
    const bridge = agentBridge()
      .handle("GetConfig", () => ({ keySeed: "saved-seed" }))
      .handle("Connect", () => {
        throw "bad";
      })
      .handle("Disconnect", () => {
        bridge.emit("status-changed", status(false));
      });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    page = await bootPage(bridge);
    bridge.handle("Connect", () => bridge.emit("status-changed", status(true)));
    bridge.handle("GetStatus", () => status(true));
    typeInto(keyField(), "other-seed");
    $(".connect-button").click();
    await flush();
    expect(page.app.mode()).toBe("main");
    bridge.emit("status-changed", status(false));
    expect(page.app.mode()).toBe("connect");
    expect(keyField().value).toBe("saved-seed");
  });
});

describe("main layout", () => {
  async function connectedPage(lang: "en" | "zh" = "en") {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("GetConfig", () => ({ keySeed: SEED, rules: [RULE] }))
      .handle("ListDevices", () => DEVICES);
    page = await bootPage(bridge, lang);
    return page;
  }

  it("marks the active navigation button and the connection indicator", async () => {
    const p = await connectedPage();
    const nav = $$(".sidebar-top button");
    expect(nav.map((b) => b.className)).toEqual(["nav-icon active", "nav-icon", "nav-icon"]);
    expect(nav.map((b) => b.dataset.tip)).toEqual(["Devices", "Port Forward", "Status"]);
    const indicator = $(".sidebar-bottom > div");
    expect(indicator.className).toBe("connection-indicator connected");
    expect(indicator.dataset.tip).toBe("Connected");
    expect($(".main-content").children).toHaveLength(1);
    expect($(".main-content > .tab-content h2").textContent).toBe("Devices");

    nav[2]!.click();
    expect(p.app.store.getState().activeTab).toBe("status");
    expect(nav.map((b) => b.className)).toEqual(["nav-icon", "nav-icon", "nav-icon active"]);
    expect($(".main-content h2").textContent).toBe("Connection Status");
    nav[1]!.click();
    expect($(".main-content h2").textContent).toBe("Port Forward");
    expect($$(".main-content .forward-card")).toHaveLength(1);
  });

  it("keeps the shown view's element across state changes and refreshes the hidden views too", async () => {
    const p = await connectedPage();
    const shown = $(".main-content > .tab-content");
    p.bridge.emit("devices-changed", [DEVICES[0]]);
    expect($(".main-content > .tab-content")).toBe(shown);
    expect($$(".device-card")).toHaveLength(1);
    const statusRoot = p.app.layout()!.tabs.status.root;
    expect(statusRoot.querySelector(".detail-value.highlight")?.textContent).toBe("1 / 1");
  });

  it("switches the language both ways, rebuilding the page and keeping the chosen view", async () => {
    const p = await connectedPage("zh");
    $$(".nav-icon")[1]!.click();
    const toggle = () => $(".lang-toggle");
    expect(toggle().textContent).toBe("EN");
    expect(toggle().dataset.tip).toBe("切换语言");
    expect($(".main-content h2").textContent).toBe("端口转发");
    const before = p.app.layout();
    toggle().click();
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe("en");
    expect(p.app.layout()).not.toBe(before);
    expect(toggle().textContent).toBe("中");
    expect($(".main-content h2").textContent).toBe("Port Forward");
    expect($(".status-badge").textContent).toBe("Stopped");
    toggle().click();
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe("zh");
    expect($(".main-content h2").textContent).toBe("端口转发");
    expect($(".status-badge").textContent).toBe("已停止");
    expect($$(".app-layout")).toHaveLength(1);
  });

  it("rebuilds the connect view in the new language", async () => {
    page = await bootPage(agentBridge(), "en");
    expect($(".connect-button").textContent).toBe("Connect");
    const { setLang } = await import("./i18n");
    setLang("zh");
    expect($(".connect-button").textContent).toBe("连接");
    expect($(".form-group label").textContent).toBe("Agent 密钥");
    expect(keyField().placeholder).toBe("在此输入 Agent 密钥（Base64）");
  });
});

describe("a session that ends by itself", () => {
  const waiting = (attempt: number, inMs: number) => ({
    ...status(false),
    endReason: "Socket error: disconnected",
    reconnecting: { attempt, inMs, rules: [RULE.id] },
  });

  it("keeps the main view while a reconnect is pending: indicator, notice, waiting rules, countdown", async () => {
    vi.useFakeTimers();
    try {
      const bridge = agentBridge()
        .handle("GetStatus", () => status(true, { [RULE.id]: true }))
        .handle("GetConfig", () => ({ keySeed: SEED, rules: [RULE] }))
        .handle("ListDevices", () => DEVICES);
      page = startPage(bridge, "zh");
      const booted = page.app.boot();
      await vi.runOnlyPendingTimersAsync();
      await booted;
      page.app.store.setState({ rules: [RULE], activeTab: "forward" });
      expect(page.app.mode()).toBe("main");

      bridge.emit("status-changed", waiting(2, 4000));
      expect(page.app.mode()).toBe("main");
      expect($(".connection-indicator")?.className).toContain("reconnecting");
      const notice = $(".notice-bar") as HTMLElement;
      expect(notice.hidden).toBe(false);
      expect(notice.textContent).toContain("重新连接中… 第 2 次，4 秒后");
      expect(notice.textContent).toContain("Socket error: disconnected");
      expect($(".status-badge")?.className).toContain("waiting");
      expect($(".status-badge")?.textContent).toBe("等待中继");
      await vi.advanceTimersByTimeAsync(2000);
      expect(($(".notice-bar") as HTMLElement).textContent).toContain("第 2 次，2 秒后");

      // Back: the notice goes, the rule runs.
      bridge.emit("status-changed", status(true, { [RULE.id]: true }));
      expect(($(".notice-bar") as HTMLElement).hidden).toBe(true);
      expect($(".connection-indicator")?.className).toContain("connected");
      expect($(".status-badge")?.className).toContain("running");
    } finally {
      vi.useRealTimers();
    }
  });

  it("without a reconnect goes to the connect view naming why the session ended", async () => {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("GetConfig", () => ({ keySeed: SEED, rules: [] }));
    page = await bootPage(bridge);
    expect(page.app.mode()).toBe("main");
    bridge.emit("status-changed", { ...status(false), endReason: "ssh: the relay refused the key" });
    expect(page.app.mode()).toBe("connect");
    expect($(".notice-message")?.textContent).toBe("Connection lost: ssh: the relay refused the key");
    expect(keyField().value).toBe(SEED);
  });

  it("the status view shows the settings and writes a change through SetSettings", async () => {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("GetConfig", () => ({ keySeed: SEED, rules: [] }))
      .handle("GetSettings", () => ({ autoReconnect: false, startRulesAtLaunch: true }))
      .handle("SetSettings", () => null);
    page = await bootPage(bridge);
    page.app.store.setState({ activeTab: "status" });
    const box = (key: string) => $(`input[data-setting="${key}"]`) as HTMLInputElement;
    expect(box("autoReconnect").checked).toBe(false);
    expect(box("startRulesAtLaunch").checked).toBe(true);
    box("autoReconnect").checked = true;
    box("autoReconnect").dispatchEvent(new Event("change"));
    await flush();
    expect(bridge.calls.find((c) => c.method === "SetSettings")?.args).toEqual([true, true]);
    expect(page.app.store.getState().settings).toEqual({ autoReconnect: true, startRulesAtLaunch: true });
    expect(box("autoReconnect").checked).toBe(true);
    // While a reconnect waits, Disconnect stays usable to stop it.
    bridge.emit("status-changed", waiting(1, 1000));
    expect(($(".disconnect-btn") as HTMLButtonElement).disabled).toBe(false);
  });
});
