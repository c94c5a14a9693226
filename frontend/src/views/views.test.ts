import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../bridge";
import { initLang, LANG_STORAGE_KEY, setLang } from "../i18n";
import { deferred, flush } from "../testing/fake_bridge";
import { $, $$, agentBridge, bootPage, choose, DEVICES, dialogButton, dialogs, pressKey, RULE, SEED, status, typeInto, type Page } from "../testing/page";
import type { Device, ForwardRule } from "../types";
import { createDevicesView } from "./devices";
import { installAlert, showAlert, showConfirm } from "./dialogs";
import { createStatusView } from "./status";

let page: Page | null = null;

beforeEach(() => {
  localStorage.setItem(LANG_STORAGE_KEY, "en");
  initLang();
});

afterEach(() => {
  page?.app.dispose();
  page = null;
  setBridge(null);
  document.body.replaceChildren();
  localStorage.clear();
});

describe("devices view", () => {
  const card = (d: Device) => {
    const view = createDevicesView({ getDevices: () => [d], onRefresh: () => {} });
    return {
      name: $(".device-alias", view.root).textContent,
      dot: $(".status-dot", view.root).className,
      rows: $$(".info-row", view.root).map((r) => [$(".info-label", r).textContent, $(".info-value", r).textContent]),
    };
  };

  it.each([
    [DEVICES[0]!, "nas", "status-dot online", ["SN-A", "nas-host", "linux 6.1"]],
    [DEVICES[1]!, "SN-B", "status-dot offline", ["SN-B", "-", "-"]],
    [{ serial_number: "S", hostname: "h", os_version: "22.04", online_status: 2 }, "h", "status-dot offline", ["S", "h", "- 22.04"]],
    [{ serial_number: "S", os_type: "windows", online_status: 1 }, "S", "status-dot online", ["S", "-", "windows"]],
  ])("card for %j", (d, name, dot, values) => {
    const c = card(d);
    expect(c.name).toBe(name);
    expect(c.dot).toBe(dot);
    expect(c.rows).toEqual([
      ["Serial", values[0]],
      ["Hostname", values[1]],
      ["OS", values[2]],
    ]);
  });

  it("shows device texts as text, never as markup", () => {
    const view = createDevicesView({
      getDevices: () => [{ serial_number: "<b>S</b>", alias: '<img src=x onerror="alert(1)">', online_status: 1 }],
      onRefresh: () => {},
    });
    expect(view.root.querySelector("img, b")).toBeNull();
    expect($(".device-alias", view.root).textContent).toBe('<img src=x onerror="alert(1)">');
  });

  it("shows the empty state and calls refresh from its button", () => {
    const onRefresh = vi.fn();
    let devices: Device[] = [];
    const view = createDevicesView({ getDevices: () => devices, onRefresh });
    expect(view.root.className).toBe("tab-content");
    expect($(".empty-state p", view.root).textContent).toBe("No devices");
    const button = $(".content-header button", view.root);
    expect(button.className).toBe("icon-button");
    expect(button.dataset.tip).toBe("Refresh");
    button.click();
    expect(onRefresh).toHaveBeenCalledTimes(1);
    devices = DEVICES;
    const root = view.root;
    view.refresh();
    expect(view.root).toBe(root);
    expect($$(".device-list > .device-card", root)).toHaveLength(2);
  });
});

describe("status view", () => {
  it("counts online devices and disables Disconnect when not connected", () => {
    let st = status(true);
    let devices: Device[] = [...DEVICES, { serial_number: "C", online_status: 1 }];
    const view = createStatusView({
      getStatus: () => st,
      getDevices: () => devices,
      onDisconnect: async () => {},
      getStartAtLogin: () => false,
      onStartAtLogin: async () => {},
    });
    const values = () => $$(".detail-item", view.root).map((r) => [$(".detail-label", r).textContent, $(".detail-value", r).textContent]);
    expect(values()).toEqual([
      ["Server", "127.0.0.1:64422"],
      ["User", "alice"],
      ["Online devices", "2 / 3"],
    ]);
    expect($(".status-indicator", view.root).className).toBe("status-indicator connected");
    expect($(".status-main h3", view.root).textContent).toBe("Connected");
    expect(($(".disconnect-btn", view.root) as HTMLButtonElement).disabled).toBe(false);

    st = status(false);
    devices = [];
    view.refresh();
    expect(values()).toEqual([
      ["Server", "-"],
      ["User", "-"],
      ["Online devices", "0 / 0"],
    ]);
    expect($(".detail-value.highlight", view.root).textContent).toBe("0 / 0");
    expect($(".status-indicator", view.root).className).toBe("status-indicator disconnected");
    expect(($(".disconnect-btn", view.root) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("start at login", () => {
  const box = () => $(".status-settings input.start-at-login") as HTMLInputElement;

  // An agent whose setting is `on` until a SetStartAtLogin call changes it, or fails with `fail`.
  function settingBridge(on: boolean, fail?: string) {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("GetStartAtLogin", () => on)
      .handle("SetStartAtLogin", (value) => {
        if (fail !== undefined) throw fail;
        on = value === true;
      });
    return bridge;
  }

  it("reads the setting when the status view is chosen and sets it from the box", async () => {
    const bridge = settingBridge(true);
    page = await bootPage(bridge);
    expect(bridge.methods()).not.toContain("GetStartAtLogin");
    $$(".nav-icon")[2]!.click();
    await flush();
    expect(box().checked).toBe(true);
    expect($(".status-settings input.start-at-login + .setting-label").textContent).toBe("Start at login");

    box().click();
    await flush();
    expect(bridge.calls.filter((c) => c.method === "SetStartAtLogin").map((c) => c.args)).toEqual([[false]]);
    expect(bridge.methods().slice(-2)).toEqual(["SetStartAtLogin", "GetStartAtLogin"]);
    expect(box().checked).toBe(false);
    expect(page.app.store.getState().startAtLogin).toBe(false);

    box().click();
    await flush();
    expect(box().checked).toBe(true);
    expect(dialogs()).toHaveLength(0);
  });

  it("shows a failure in an alert and the box as the setting still is", async () => {
    const bridge = settingBridge(false, "mkdir /home/u/.config/autostart: permission denied");
    page = await bootPage(bridge, "zh");
    $$(".nav-icon")[2]!.click();
    await flush();
    expect($(".status-settings input.start-at-login + .setting-label").textContent).toBe("登录时启动");
    box().click();
    await flush();
    expect(dialogs().map((d) => $(".confirm-message", d).textContent)).toEqual([
      "无法更改登录时启动: mkdir /home/u/.config/autostart: permission denied",
    ]);
    expect(box().checked).toBe(false);
    expect(page.app.store.getState().startAtLogin).toBe(false);
  });
});

describe("dialogs", () => {
  it("confirm puts the focus on Cancel and answers by button or Escape, not by an outside click", async () => {
    const answer = showConfirm("Really?");
    const overlay = dialogs()[0]!;
    expect(overlay.parentElement).toBe(document.body);
    expect($(".modal.confirm-modal", overlay)).toBeTruthy();
    expect($(".confirm-message", overlay).textContent).toBe("Really?");
    expect($$(".button-group button", overlay).map((b) => [b.textContent, b.className])).toEqual([
      ["Cancel", ""],
      ["OK", "primary"],
    ]);
    expect(document.activeElement?.textContent).toBe("Cancel");
    overlay.click();
    expect(dialogs()).toHaveLength(1);
    dialogButton("OK").click();
    await expect(answer).resolves.toBe(true);
    expect(dialogs()).toHaveLength(0);

    const second = showConfirm("Again?");
    pressKey(document.body, "Escape");
    await expect(second).resolves.toBe(false);
    expect(dialogs()).toHaveLength(0);

    const third = showConfirm("Third?");
    dialogButton("Cancel").click();
    await expect(third).resolves.toBe(false);
  });

  it("stops listening for Escape once answered", async () => {
    const first = showConfirm("one");
    dialogButton("OK").click();
    await first;
    const remove = vi.spyOn(document, "removeEventListener");
    const alert = showAlert("two");
    pressKey(document, "Escape");
    await alert;
    expect(remove).toHaveBeenCalledWith("keydown", expect.any(Function));
    expect(dialogs()).toHaveLength(0);
  });

  it("alert closes by OK, Escape or a click outside its box, not by a click inside", async () => {
    for (const close of ["ok", "escape", "outside"] as const) {
      let closed = false;
      void showAlert("msg").then(() => (closed = true));
      const overlay = dialogs()[0]!;
      expect($$("button", overlay).map((b) => [b.textContent, b.className])).toEqual([["OK", "primary"]]);
      expect(document.activeElement?.textContent).toBe("OK");
      $(".confirm-message", overlay).click();
      await flush();
      expect(closed).toBe(false);
      if (close === "ok") dialogButton("OK").click();
      if (close === "escape") pressKey(document, "Escape");
      if (close === "outside") overlay.click();
      await flush();
      expect(closed, close).toBe(true);
      expect(dialogs()).toHaveLength(0);
    }
  });

  it("the page's alert opens the dialog and returns at once", () => {
    const target = {} as Window;
    installAlert(target);
    expect(target.alert("hello <b>x</b>")).toBeUndefined();
    expect($(".confirm-message").textContent).toBe("hello <b>x</b>");
    target.alert();
    expect($$(".confirm-message").map((m) => m.textContent)).toEqual(["hello <b>x</b>", ""]);
  });
});

describe("forwarding view", () => {
  async function forwardPage(rules: ForwardRule[] = [], running: Record<string, boolean> = {}) {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true, running))
      .handle("GetConfig", () => ({ keySeed: SEED, rules }))
      .handle("ListDevices", () => DEVICES);
    page = await bootPage(bridge);
    page.app.store.setState({ activeTab: "forward" });
    return page;
  }

  const addDialog = () => $(".main-content .modal-overlay");
  const fields = () => {
    const d = addDialog();
    const inputs = $$("input", d) as HTMLInputElement[];
    return { local: inputs[0]!, target: inputs[1]!, device: $("select", d) as HTMLSelectElement };
  };
  const alertText = () => dialogs().map((d) => $(".confirm-message", d).textContent);

  it("shows the empty state and opens the add dialog from it with its defaults", async () => {
    await forwardPage();
    expect($(".empty-state p").textContent).toBe("No forwarding rules");
    const button = $(".empty-state button");
    expect(button.className).toBe("primary small");
    button.click();
    expect($("h3", addDialog()).textContent).toBe("Add Port Forwarding Rule");
    const { local, target, device } = fields();
    expect([local.type, local.value, local.placeholder]).toEqual(["number", "", "e.g. 60022"]);
    expect([target.type, target.value, target.placeholder]).toEqual(["number", "22", "e.g. 22"]);
    // A device without an alias cannot be reached through a rule, so it cannot be chosen.
    expect([...device.options].map((o) => [o.value, o.textContent, o.disabled])).toEqual([
      ["", "Select a device", false],
      ["SN-A@nas", "nas (SN-A)", false],
      ["SN-B@", "SN-B (SN-B) - no alias", true],
    ]);
    expect(device.value).toBe("");
    expect($$(".button-group button", addDialog()).map((b) => [b.textContent, b.className])).toEqual([
      ["Add", "primary"],
      ["Cancel", ""],
    ]);
    $$(".button-group button", addDialog())[1]!.click();
    expect($$(".main-content .modal-overlay")).toHaveLength(0);
  });

  it("reports only the first failing check, in order", async () => {
    const p = await forwardPage();
    $(".content-header .icon-button.primary").click();
    const add = () => $$(".button-group button", addDialog())[0]!.click();
    const { local, target, device } = fields();

    add(); // empty local port and no device: the local port is reported
    typeInto(local, "65536");
    add();
    typeInto(local, "-1");
    add();
    typeInto(local, "65535");
    typeInto(target, "0");
    add(); // no device yet, target port bad too: the device is reported
    choose(device, "SN-B@");
    add();
    typeInto(target, "");
    add();
    expect(alertText()).toEqual([
      "Local port must be between 1-65535",
      "Local port must be between 1-65535",
      "Local port must be between 1-65535",
      "Please select a target device",
      "Target port must be between 1-65535",
      "Target port must be between 1-65535",
    ]);
    expect(p.bridge.methods()).not.toContain("AddRule");
  });

  it("sends a new stopped rule with a fresh id and closes on success", async () => {
    const p = await forwardPage();
    p.bridge.handle("AddRule", (rule) => p.bridge.emit("forward-changed", [rule]));
    $(".content-header .icon-button.primary").click();
    const { local, target, device } = fields();
    typeInto(local, "60022.7");
    choose(device, "SN-A@nas");
    typeInto(target, "8080");
    $$(".button-group button", addDialog())[0]!.click();
    await flush();
    const sent = p.bridge.calls.find((c) => c.method === "AddRule")!.args;
    expect(sent).toHaveLength(1);
    expect(sent[0]).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), localPort: 60022, targetDevice: "SN-A@nas", targetPort: 8080, running: false });
    expect($$(".main-content .modal-overlay")).toHaveLength(0);
    expect(dialogs()).toHaveLength(0);
    expect($(".status-badge").className).toBe("status-badge stopped");
    expect($(".route-source").textContent).toBe("127.0.0.1:60022");
    expect($(".route-target").textContent).toBe("nas:8080");
    expect($(".route-target").dataset.tip).toBe("SN-A@nas");
    // nothing reloaded: the event brought the list
    expect(p.bridge.methods().filter((m) => m === "GetRules")).toHaveLength(0);
  });

  it("keeps the dialog open with its values when the agent refuses the rule", async () => {
    const p = await forwardPage();
    p.bridge.handle("AddRule", () => {
      throw "规则 ID 已存在";
    });
    $(".content-header .icon-button.primary").click();
    const { local, device } = fields();
    typeInto(local, "60022");
    choose(device, "SN-B@");
    $$(".button-group button", addDialog())[0]!.click();
    await flush();
    expect(alertText()).toEqual(["Operation failed: 规则 ID 已存在"]);
    expect(fields().local.value).toBe("60022");
    expect(fields().device.value).toBe("SN-B@");
    // a second Add sends a second rule with another id
    $$(".button-group button", addDialog())[0]!.click();
    await flush();
    const ids = p.bridge.calls.filter((c) => c.method === "AddRule").map((c) => (c.args[0] as ForwardRule).id);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
  });

  it("starts a stopped rule without a question and reloads the status", async () => {
    const p = await forwardPage([RULE]);
    p.bridge.handle("ToggleForward", () => true).handle("GetStatus", () => status(true, { [RULE.id]: true }));
    const play = $(".play-btn");
    expect([play.className, play.dataset.tip]).toEqual(["play-btn play", "Start"]);
    play.click();
    await flush();
    expect(dialogs()).toHaveLength(0);
    expect(p.bridge.calls.find((c) => c.method === "ToggleForward")?.args).toEqual([RULE]);
    expect(p.bridge.methods().slice(-2)).toEqual(["ToggleForward", "GetStatus"]);
    expect($(".status-badge").className).toBe("status-badge running");
    expect($(".status-badge").textContent).toBe("Running");
    expect([$(".play-btn").className, $(".play-btn").dataset.tip]).toEqual(["play-btn stop", "Stop"]);
  });

  it("asks before stopping a running rule and does nothing on Cancel", async () => {
    const p = await forwardPage([RULE], { [RULE.id]: true });
    p.bridge.handle("ToggleForward", () => false).handle("GetStatus", () => status(true, {}));
    $(".play-btn").click();
    await flush();
    expect(alertText()).toEqual(["Are you sure you want to stop this rule?"]);
    dialogButton("Cancel").click();
    await flush();
    expect(p.bridge.methods()).not.toContain("ToggleForward");
    $(".play-btn").click();
    await flush();
    dialogButton("OK").click();
    await flush();
    expect(p.bridge.methods()).toContain("ToggleForward");
    expect($(".status-badge").textContent).toBe("Stopped");
  });

  it("shows a refused start in an alert", async () => {
    const p = await forwardPage([RULE]);
    p.bridge.handle("ToggleForward", () => {
      throw "本地端口 60022 已被规则 r2 使用";
    });
    $(".play-btn").click();
    await flush();
    expect(alertText()).toEqual(["Operation failed: 本地端口 60022 已被规则 r2 使用"]);
  });

  it("deletes after the question alone, even a running rule, and reloads the rules", async () => {
    const p = await forwardPage([RULE], { [RULE.id]: true });
    p.bridge.handle("RemoveRule", () => undefined).handle("GetRules", () => []);
    const close = $(".forward-card .close-btn");
    expect(close.dataset.tip).toBe("Delete rule");
    close.click();
    await flush();
    expect(alertText()).toEqual(["Are you sure you want to delete this rule?"]);
    dialogButton("OK").click();
    await flush();
    expect(p.bridge.methods().slice(-2)).toEqual(["RemoveRule", "GetRules"]);
    expect(p.bridge.calls.find((c) => c.method === "RemoveRule")?.args).toEqual([RULE.id]);
    expect($(".empty-state p").textContent).toBe("No forwarding rules");
  });

  it("reports a failed delete and sends nothing after Cancel", async () => {
    const p = await forwardPage([RULE]);
    p.bridge.handle("RemoveRule", () => {
      throw "规则不存在";
    });
    $(".close-btn").click();
    await flush();
    dialogButton("Cancel").click();
    await flush();
    expect(p.bridge.methods()).not.toContain("RemoveRule");
    $(".close-btn").click();
    await flush();
    dialogButton("OK").click();
    await flush();
    expect(alertText()).toEqual(["Operation failed: 规则不存在"]);
  });

  it("shows a rule whose device had no alias by its whole reference", async () => {
    await forwardPage([{ ...RULE, targetDevice: "SN-B@", targetPort: 3389 }, { ...RULE, id: "r2", targetDevice: "<i>x</i>" }]);
    expect($$(".route-target").map((e) => e.textContent)).toEqual(["SN-B@:3389", "<i>x</i>:22"]);
    expect($(".forward-list").querySelector("i")).toBeNull();
  });

  it("keeps what was typed in an open add dialog across a state change; the device list follows", async () => {
    const p = await forwardPage();
    $(".content-header .icon-button.primary").click();
    typeInto(fields().local, "1234");
    choose(fields().device, "SN-A@nas");
    p.bridge.emit("devices-changed", [DEVICES[0], { ...DEVICES[0], serial_number: "SN-C", alias: "pi" }]);
    expect(fields().local.value).toBe("1234");
    expect(fields().device.value).toBe("SN-A@nas");
    expect([...fields().device.options].map((o) => o.value)).toEqual(["", "SN-A@nas", "SN-C@pi"]);
  });
});

describe("disconnect", () => {
  it("calls Disconnect at once and shows a failure in an alert over the connect view", async () => {
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("ListDevices", () => DEVICES)
      .handle("Disconnect", () => {
        bridge.emit("status-changed", status(false));
        throw "断开失败";
      });
    page = await bootPage(bridge);
    $$(".nav-icon")[2]!.click();
    $(".disconnect-btn").click();
    await flush();
    expect(page.app.mode()).toBe("connect");
    expect(page.app.store.getState().devices).toEqual([]);
    expect(dialogs().map((d) => $(".confirm-message", d).textContent)).toEqual(["Disconnect failed: 断开失败"]);
  });

  it("shows Chinese frames around the agent's message", async () => {
    localStorage.setItem(LANG_STORAGE_KEY, "zh");
    const bridge = agentBridge()
      .handle("GetStatus", () => status(true))
      .handle("Disconnect", () => deferred().promise);
    page = await bootPage(bridge, "zh");
    setLang("zh");
    $$(".nav-icon")[2]!.click();
    expect($(".disconnect-btn").textContent).toBe("断开连接");
    expect($(".status-main h3").textContent).toBe("已连接");
  });
});
