// The forwarding view's additions: live counters, open and copy, edit, start all and stop all,
// offline devices, the dialog's keyboard and port checks; plus the connect view's language toggle,
// the account name and agent messages in English.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge";
import { initLang, LANG_STORAGE_KEY } from "../i18n";
import { deferred, flush } from "../testing/fake_bridge";
import { $, $$, agentBridge, bootPage, choose, DEVICES, dialogButton, dialogs, pressKey, RULE, SEED, status, typeInto, type Page } from "../testing/page";
import type { ForwardRule } from "../types";
import { portCandidates, refHasAlias, ruleDevice, ruleOnPort } from "./forward";

let page: Page | null = null;

beforeEach(() => {
  localStorage.setItem(LANG_STORAGE_KEY, "en");
  initLang();
});

afterEach(() => {
  page?.app.dispose();
  page = null;
  setBridge(null);
  vi.useRealTimers();
  document.body.replaceChildren();
  localStorage.clear();
});

const OFFLINE = { id: 3, serial_number: "SN-C", alias: "pi", hostname: "pi", os_type: "linux", os_version: "", online_status: 0 };

async function forwardPage(
  rules: ForwardRule[] = [RULE],
  running: Record<string, boolean> = {},
  lang: "en" | "zh" = "en",
): Promise<Page> {
  const state = { running: { ...running } };
  const bridge = agentBridge()
    .handle("GetStatus", () => status(true, state.running))
    .handle("GetConfig", () => ({ keySeed: SEED, username: "acme-ops", rules }))
    .handle("ListDevices", () => [...DEVICES, OFFLINE])
    .handle("GetForwardStats", () => ({}))
    .handle("CheckLocalPort", () => null)
    .handle("StartForward", (r) => void (state.running[(r as ForwardRule).id] = true))
    .handle("StopForward", (id) => void delete state.running[id as string])
    .handle("UpdateRule", () => null)
    .handle("OpenExternal", () => null);
  page = await bootPage(bridge, lang);
  page.app.store.setState({ activeTab: "forward" });
  await flush();
  return page;
}

const card = (id: string) => $(`.forward-card[data-rule="${id}"]`);
const modal = () => $(".main-content .modal-overlay");
const inputs = () => $$("input", modal()) as HTMLInputElement[];
const alertText = () => dialogs().map((d) => $(".confirm-message", d).textContent);

describe("helpers", () => {
  it("finds a rule's device by serial number, else by alias", () => {
    const devices = [...DEVICES, OFFLINE];
    expect(ruleDevice("SN-C@pi", devices)).toBe(OFFLINE);
    expect(ruleDevice("SN-X@pi", devices)).toBe(OFFLINE);
    expect(ruleDevice("SN-X@", devices)).toBeUndefined();
    expect([refHasAlias("SN-A@nas"), refHasAlias("SN-B@"), refHasAlias("plain")]).toEqual([true, false, false]);
  });

  it("offers free ports above the highest in use, never a rule's port, wrapping at the top", () => {
    expect(portCandidates([], 3)).toEqual([60022, 60023, 60024]);
    const rules = [RULE, { ...RULE, id: "b", localPort: 60024 }, { ...RULE, id: "c", localPort: 60025 }];
    expect(portCandidates(rules, 2)).toEqual([60026, 60027]);
    expect(portCandidates([{ ...RULE, localPort: 65534 }], 3)).toEqual([65535, 1024, 1025]);
    expect(ruleOnPort(rules, 60024)?.id).toBe("b");
    expect(ruleOnPort(rules, 60024, "b")).toBeUndefined();
  });
});

describe("live counters", () => {
  it("polls about once a second only while the forwarding view is shown, and fills the cards", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const p = await forwardPage([RULE, { ...RULE, id: "r2", localPort: 60023 }], { "rule-1": true });
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    p.bridge.handle("GetForwardStats", () => ({
      "rule-1": {
        openConnections: 2,
        totalConnections: 7,
        bytesSent: 1536,
        bytesReceived: 3 * 1024 * 1024,
        lastFailure: "创建会话失败: 未连接到 SSH 服务器",
        lastFailureAt: at,
      },
    }));
    const polls = () => p.bridge.methods().filter((m) => m === "GetForwardStats").length;
    const before = polls();
    vi.advanceTimersByTime(1000);
    await flush();
    expect(polls()).toBe(before + 1);
    expect(p.app.polling()).toBe(true);
    expect($(".stats-conns", card("rule-1")).textContent).toBe("2 open");
    expect($(".stats-traffic", card("rule-1")).textContent).toBe("↑ 1.5 KB ↓ 3.0 MB");
    const failure = $(".stats-failure", card("rule-1"));
    expect(failure.textContent).toMatch(/^Failed (01-02 )?03:04:05: Could not open a session: Not connected to the SSH server$/);
    expect(failure.dataset.tip).toBe("创建会话失败: 未连接到 SSH 服务器");
    // a stopped rule shows no counters
    expect($(".forward-stats", card("r2")).hidden).toBe(true);

    // The same card element is kept while only counters change (no rebuild under the pointer).
    const el = card("rule-1");
    vi.advanceTimersByTime(1000);
    await flush();
    expect(card("rule-1")).toBe(el);

    p.app.store.setState({ activeTab: "devices" });
    const left = polls();
    vi.advanceTimersByTime(5000);
    await flush();
    expect(polls()).toBe(left);
    expect(p.app.polling()).toBe(false);
  });

  it("asks nothing while no rule runs", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const p = await forwardPage([RULE], {});
    vi.advanceTimersByTime(3000);
    await flush();
    expect(p.bridge.methods()).not.toContain("GetForwardStats");
  });
});

describe("rule card actions", () => {
  it("opens the rule's address through the agent and copies it", async () => {
    const p = await forwardPage();
    $(".card-action.open", card("rule-1")).click();
    await flush();
    expect(p.bridge.calls.find((c) => c.method === "OpenExternal")?.args).toEqual(["http://127.0.0.1:60022/"]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    $(".card-action.copy", card("rule-1")).click();
    await flush();
    expect(writeText).toHaveBeenCalledWith("127.0.0.1:60022");
    expect($(".forward-notice").textContent).toBe("Copied 127.0.0.1:60022");
  });

  it("edits a running rule: stop, store, start again with the new ports", async () => {
    const p = await forwardPage([RULE], { "rule-1": true });
    $(".card-action.edit", card("rule-1")).click();
    expect($("h3", modal()).textContent).toBe("Edit Port Forwarding Rule");
    expect(inputs().map((i) => i.value)).toEqual(["60022", "22"]);
    expect(($("select", modal()) as HTMLSelectElement).value).toBe("SN-A@nas");
    typeInto(inputs()[0]!, "60100");
    typeInto(inputs()[1]!, "8080");
    p.bridge.calls = [];
    pressKey(inputs()[1]!, "Enter");
    await flush();
    await flush();
    const changed = { ...RULE, localPort: 60100, targetPort: 8080 };
    expect(p.bridge.calls.filter((c) => c.method !== "CheckLocalPort" && c.method !== "GetForwardStats")).toEqual([
      { method: "StopForward", args: ["rule-1"] },
      { method: "GetStatus", args: [] },
      { method: "UpdateRule", args: [changed] },
      { method: "StartForward", args: [changed] },
      { method: "GetStatus", args: [] },
    ]);
    expect($$(".main-content .modal-overlay")).toHaveLength(0);
  });

  it("does not show the edited rule running on its new port before the start answers", async () => {
    const p = await forwardPage([RULE], { "rule-1": true });
    const start = deferred();
    const rules = [RULE];
    const running: Record<string, boolean> = { "rule-1": true };
    p.bridge
      .handle("GetStatus", () => status(true, running))
      .handle("StopForward", (id) => void delete running[id as string])
      .handle("StartForward", (r) => start.promise.then(() => void (running[(r as ForwardRule).id] = true)))
      .handle("UpdateRule", (r) => void (rules[0] = r as ForwardRule))
      .handle("GetConfig", () => ({ keySeed: SEED, username: "acme-ops", rules }));
    $(".card-action.edit", card("rule-1")).click();
    typeInto(inputs()[0]!, "60100");
    pressKey(inputs()[1]!, "Enter");
    for (let i = 0; i < 4; i++) await flush();
    expect(p.bridge.methods()).toContain("StartForward");
    expect($(".status-badge", card("rule-1")).className).toBe("status-badge stopped");
    start.resolve(null);
    for (let i = 0; i < 3; i++) await flush();
    expect($(".status-badge", card("rule-1")).className).toBe("status-badge running");
  });

  it("starts all stopped rules and stops all running ones, reporting failures in one alert", async () => {
    const rules = [RULE, { ...RULE, id: "r2", localPort: 60023 }, { ...RULE, id: "r3", localPort: 60024 }];
    const p = await forwardPage(rules, { r3: true });
    p.bridge.handle("StartForward", (r) => {
      if ((r as ForwardRule).id === "r2") throw "本地端口 60023 已被另一条规则占用，请先停止再试";
    });
    p.bridge.calls = [];
    $(".start-all").click();
    await flush();
    await flush();
    expect(p.bridge.calls.filter((c) => c.method === "StartForward").map((c) => (c.args[0] as ForwardRule).id)).toEqual([
      "rule-1",
      "r2",
    ]);
    expect(alertText()).toEqual([
      "Operation failed: 127.0.0.1:60023: Local port 60023 is held by another rule; stop that rule first",
    ]);
    dialogButton("OK").click();
    $(".stop-all").click();
    await flush();
    expect(alertText()).toEqual(["Are you sure you want to stop all running rules?"]);
    dialogButton("OK").click();
    await flush();
    await flush();
    expect(p.bridge.calls.filter((c) => c.method === "StopForward").length).toBeGreaterThan(0);
  });
});

describe("offline devices", () => {
  it("marks a rule whose device is offline and says so when it starts", async () => {
    const p = await forwardPage([{ ...RULE, targetDevice: "SN-C@pi" }]);
    expect($(".offline-mark", card("rule-1")).textContent).toBe("Offline");
    p.bridge.handle("ToggleForward", () => true);
    $(".play-btn", card("rule-1")).click();
    await flush();
    await flush();
    expect(dialogs()).toHaveLength(0); // no question asked
    expect($(".forward-notice").textContent).toBe("Device pi is offline: connections fail until it is back online");
  });

  it("marks offline devices in the choice list", async () => {
    await forwardPage([]);
    $(".content-header .icon-button.primary").click();
    const options = [...($("select", modal()) as HTMLSelectElement).options].map((o) => o.textContent);
    expect(options).toContain("pi (SN-C) - Offline");
  });
});

describe("add dialog ergonomics", () => {
  it("focuses the local port, submits on Enter, cancels on Escape", async () => {
    const p = await forwardPage([]);
    p.bridge.handle("AddRule", () => null);
    $(".content-header .icon-button.primary").click();
    expect(document.activeElement).toBe(inputs()[0]);
    pressKey(document, "Escape");
    expect($$(".main-content .modal-overlay")).toHaveLength(0);

    $(".content-header .icon-button.primary").click();
    typeInto(inputs()[0]!, "60500");
    choose($("select", modal()), "SN-A@nas");
    pressKey(inputs()[0]!, "Enter");
    await flush();
    const added = p.bridge.calls.find((c) => c.method === "AddRule")?.args[0] as ForwardRule;
    expect(added).toMatchObject({ localPort: 60500, targetDevice: "SN-A@nas", targetPort: 22 });
  });

  it("Escape answers an alert above the dialog first and leaves the dialog open", async () => {
    await forwardPage([]);
    $(".content-header .icon-button.primary").click();
    pressKey(inputs()[0]!, "Enter"); // empty local port: alert
    expect(dialogs()).toHaveLength(1);
    pressKey(document, "Escape");
    await flush();
    expect(dialogs()).toHaveLength(0);
    expect($$(".main-content .modal-overlay")).toHaveLength(1);
  });

  it("suggests a free port the agent can listen on", async () => {
    const p = await forwardPage([RULE]);
    p.bridge.handle("CheckLocalPort", (port) => {
      if (port === "60023") throw "绑定本地端口 60023 失败: listen tcp 127.0.0.1:60023: bind: Address already in use";
    });
    $(".content-header .icon-button.primary").click();
    await flush();
    const suggestion = $(".port-suggestion", modal());
    expect(suggestion.textContent).toBe("Free port: 60024");
    suggestion.click();
    expect(inputs()[0]!.value).toBe("60024");
  });

  it("warns at once when the port is another rule's or another program's", async () => {
    const p = await forwardPage([RULE], {}, "en");
    p.bridge.handle("CheckLocalPort", (port) => {
      if (port === "8080") throw "绑定本地端口 8080 失败: listen tcp 127.0.0.1:8080: bind: Address already in use (held by nginx (pid 42))";
    });
    $(".content-header .icon-button.primary").click();
    const warning = () => $(".field-warning", modal());
    typeInto(inputs()[0]!, "60022");
    await flush();
    expect([warning().hidden, warning().textContent]).toEqual([false, "Local port 60022 is already in use"]);
    typeInto(inputs()[0]!, "8080");
    await flush();
    expect(warning().textContent).toBe(
      "Local port 8080 is held by another program: Could not listen on local port 8080: listen tcp 127.0.0.1:8080: bind: Address already in use (held by nginx (pid 42))",
    );
    expect(warning().dataset.tip).toContain("绑定本地端口 8080 失败");
    typeInto(inputs()[0]!, "8081");
    await flush();
    expect(warning().hidden).toBe(true);
  });
});

describe("language and account", () => {
  it("switches the language on the connect view", async () => {
    page = await bootPage(agentBridge());
    typeInto($(".connect-screen input"), "half-typed");
    const toggle = $(".connect-screen .lang-toggle");
    expect(toggle.textContent).toBe("中");
    toggle.click();
    expect($(".connect-screen h1").textContent).toBe("QeLTO Desktop");
    expect($(".connect-screen label").textContent).toBe("Agent 密钥");
    expect($(".connect-screen .lang-toggle").textContent).toBe("EN");
    // what was typed survives the rebuild in the other language
    expect(($(".connect-screen input") as HTMLInputElement).value).toBe("half-typed");
    expect(($(".connect-button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the connect failure in English with the agent's text on hover", async () => {
    const bridge = agentBridge().handle("Connect", () => {
      throw "解码 seed 失败: illegal base64 data at input byte 43";
    });
    page = await bootPage(bridge);
    typeInto($(".connect-screen input"), "abc");
    $(".connect-button").click();
    await flush();
    const box = $(".error-message");
    expect(box.textContent).toBe("Could not decode the seed: illegal base64 data at input byte 43");
    expect(box.dataset.tip).toBe("解码 seed 失败: illegal base64 data at input byte 43");
  });

  it("shows the account name beside the login name in the status view", async () => {
    const p = await forwardPage([]);
    p.app.store.setState({ activeTab: "status" });
    const rows = $$(".detail-item").map((r) => [$(".detail-label", r).textContent, $(".detail-value", r).textContent]);
    expect(rows).toEqual([
      ["Server", "127.0.0.1:64422"],
      ["Account", "acme-ops"],
      ["User", "alice"],
      ["Online devices", "1 / 3"],
    ]);
  });
});
