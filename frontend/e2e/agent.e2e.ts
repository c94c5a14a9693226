// The page in Chromium against the real agent: the browser host runs the agent core behind the
// page's bridge, logged in to the development relay, whose one online device forwards to a local
// echo service. The steps run in order and share the agent, like a user's session.
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import type { BrowserContext, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import net from "node:net";
import {
  connectRefused,
  freePort,
  holdPort,
  launchBrowser,
  newKeySeed,
  roundTrip,
  shoot,
  startEcho,
  startHost,
  startRelay,
  tempDir,
  type Host,
  type Relay,
} from "./harness";

const RELAY_BIN = process.env.QELTO_DEVRELAY;
const HOST_BIN = process.env.QELTO_BROWSER_HOST;
const WAIT = { timeout: 30_000 };

const SEED = newKeySeed();
const WRONG_SEED = newKeySeed();
const ACCOUNT_NAME = "e2e-user";
const DEVICES = [
  { id: 1, serial_number: "SN-E2E-1", alias: "echo-box", hostname: "echo-host", os_type: "linux", os_version: "6.1", app_version: "1.0.0", online_status: 1 },
  { id: 2, serial_number: "SN-E2E-2", alias: "", hostname: "", os_type: "", os_version: "", app_version: "", online_status: 0 },
  // offline, and the relay has no way to it: channels to it are refused
  { id: 3, serial_number: "SN-E2E-3", alias: "sleepy", hostname: "sleepy", os_type: "linux", os_version: "", app_version: "", online_status: 0 },
];

let echo: Awaited<ReturnType<typeof startEcho>>;
let relay: Relay;
let host: Host;
let ctx: BrowserContext;
let page: Page;
let home: string;
const pageErrors: string[] = [];
let localPort = 0;

function attach(p: Page) {
  p.on("pageerror", (err) => pageErrors.push(err.message));
}

async function text(locator: Locator): Promise<string> {
  return ((await locator.textContent()) ?? "").trim();
}

/** The open confirm or alert dialog (the last one). */
function dialog(): Locator {
  return page.locator("body > .modal-overlay.confirm-overlay").last();
}

async function dialogMessage(): Promise<string> {
  await dialog().waitFor(WAIT);
  return text(dialog().locator(".confirm-message"));
}

function card(port: number): Locator {
  return page.locator(".forward-card", { has: page.locator(".route-source", { hasText: `127.0.0.1:${port}` }) });
}

/**
 * The WCAG contrast ratio of an element's text against what lies behind it: its own background
 * and its ancestors', translucent ones laid over the opaque one below them.
 */
async function contrast(locator: Locator): Promise<number> {
  // A scheme switch runs the colour transitions: measure the colours they end on.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined))));
  return locator.evaluate((el) => {
    const parse = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const layers: number[][] = [];
    for (let e: Element | null = el; e; e = e.parentElement) {
      const [r = 0, g = 0, b = 0, a = 1] = parse(getComputedStyle(e).backgroundColor);
      if (a > 0) layers.push([r, g, b, a]);
      if (a >= 1) break;
    }
    let bg = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) bg = [r * a + bg[0]! * (1 - a), g * a + bg[1]! * (1 - a), b * a + bg[2]! * (1 - a)];
    const [fr = 0, fg = 0, fb = 0, fa = 1] = parse(getComputedStyle(el).color);
    const fgc = [fr * fa + bg[0]! * (1 - fa), fg * fa + bg[1]! * (1 - fa), fb * fa + bg[2]! * (1 - fa)];
    const lum = (c: number[]) =>
      c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i]!, 0);
    const [hi, lo] = [lum(fgc), lum(bg)].sort((x, y) => y - x);
    return (hi! + 0.05) / (lo! + 0.05);
  });
}

async function nav(index: 0 | 1 | 2) {
  await page.locator(".sidebar-top .nav-icon").nth(index).click();
  await page.locator(".sidebar-top .nav-icon").nth(index).and(page.locator(".active")).waitFor(WAIT);
}

async function authenticatedCount(): Promise<number> {
  const reply = await relay.control("stats");
  expect(reply).toMatch(/^ok /);
  return (JSON.parse(reply.slice(3)) as { authenticated: number }).authenticated;
}

beforeAll(async () => {
  if (!RELAY_BIN || !HOST_BIN) {
    throw new Error("set QELTO_DEVRELAY and QELTO_BROWSER_HOST (frontend/e2e/run.sh finds both in the build)");
  }
  const dir = tempDir("qelto-e2e-");
  home = path.join(dir, "home");
  echo = await startEcho();
  relay = await startRelay(RELAY_BIN, dir, [
    { keySeed: SEED, userId: 4242, username: ACCOUNT_NAME, devices: DEVICES, targets: { "echo-box": `127.0.0.1:${echo.port}` } },
  ]);
  host = await startHost(HOST_BIN, relay, home);
  ctx = await launchBrowser(path.join(dir, "chromium-profile"));
  page = ctx.pages()[0] ?? (await ctx.newPage());
  attach(page);
});

afterAll(async () => {
  await ctx?.close();
  await host?.stop();
  await relay?.stop();
  await echo?.close();
});

describe("agent page in Chromium", () => {
  it("starts on the connect view in Chinese with an empty key field", async () => {
    await page.goto(host.url);
    await page.locator(".connect-screen .connect-form").waitFor(WAIT);
    // The one-time token was traded for the session cookie and left the address bar.
    expect(page.url()).toBe(new URL("/", host.url).href);
    expect(await page.evaluate(() => document.cookie)).toBe("");
    expect(await page.title()).toBe("Qelto Agent");
    expect(await page.getAttribute("html", "lang")).toBe("zh-CN");
    expect(await page.evaluate(() => [window.innerWidth, window.innerHeight])).toEqual([400, 600]);
    expect(await text(page.locator(".connect-screen h1"))).toBe("QeLTO Desktop");
    const field = page.locator(".connect-screen input");
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.getAttribute("placeholder")).toBe("在此输入 Agent 密钥（Base64）");
    expect(await field.inputValue()).toBe("");
    expect(await page.locator(".connect-button").isDisabled()).toBe(true);
    expect(await text(page.locator(".connect-button"))).toBe("连接");
    // nothing is stored at start
    expect(await page.evaluate(() => localStorage.getItem("qeltodesktop_lang"))).toBeNull();
    await shoot(page, "01-connect");
  });

  it("switches the language on the connect view", async () => {
    const toggle = page.locator(".connect-screen .lang-toggle");
    expect(await text(toggle)).toBe("EN");
    await toggle.click();
    await page.locator(".connect-screen .lang-toggle", { hasText: "中" }).waitFor(WAIT);
    expect(await text(page.locator(".connect-button"))).toBe("Connect");
    expect(await text(page.locator(".connect-screen label"))).toBe("Agent Key");
    await shoot(page, "01b-connect-en");
    await page.locator(".connect-screen .lang-toggle").click();
    await page.locator(".connect-screen .lang-toggle", { hasText: "EN" }).waitFor(WAIT);
    expect(await text(page.locator(".connect-button"))).toBe("连接");
  });

  it("shows the agent's message for a wrong key and keeps the key in the field", async () => {
    await page.locator(".connect-screen input").fill(WRONG_SEED);
    await page.locator(".connect-button").click();
    const box = page.locator(".connect-screen .error-message");
    await box.waitFor(WAIT);
    expect((await text(box)).length).toBeGreaterThan(0);
    expect(await page.locator(".connect-screen input").inputValue()).toBe(WRONG_SEED);
    expect(await page.locator(".app-layout").count()).toBe(0);
    await shoot(page, "02-connect-error");
  });

  it("connects with the right key, showing the busy face until the devices are in", async () => {
    // Slow the relay's answers so the busy face stays long enough to be seen.
    expect(await relay.control('faults ["--command-delay-ms=2500"]')).toBe("ok");
    try {
      await page.locator(".connect-screen input").fill(SEED);
      await page.locator(".connect-screen input").press("Enter");
      await page.locator(".connect-logo.spinning").waitFor(WAIT);
      expect(await text(page.locator(".connect-screen h1"))).toBe("正在连接...");
      expect(await text(page.locator(".connect-subtitle"))).toBe("请稍候");
      await shoot(page, "03-connect-busy");
      await page.locator(".app-layout").waitFor(WAIT);
    } finally {
      expect(await relay.control("faults []")).toBe("ok");
    }
    // the main layout comes up with the devices already loaded
    const cards = page.locator(".device-card");
    expect(await cards.count()).toBe(3);
    expect(await cards.locator(".device-alias").allTextContents()).toEqual(["echo-box", "SN-E2E-2", "sleepy"]);
    expect(await cards.locator(".status-dot").evaluateAll((els) => els.map((e) => e.className))).toEqual([
      "status-dot online",
      "status-dot offline",
      "status-dot offline",
    ]);
    expect(await cards.nth(1).locator(".info-value").allTextContents()).toEqual(["SN-E2E-2", "-", "-"]);
    expect(await page.locator(".connection-indicator").getAttribute("class")).toBe("connection-indicator connected");
    expect(await page.locator(".connection-indicator").getAttribute("data-tip")).toBe("已连接");
    await shoot(page, "04-devices");
  });

  it("shows the connection status", async () => {
    await nav(2);
    expect(await text(page.locator(".status-main h3"))).toBe("已连接");
    const values = await page.locator(".detail-value").allTextContents();
    // the account's name as the relay reported it, beside the login user of the relay session
    expect(await page.locator(".detail-label").allTextContents()).toEqual(["服务器", "账号", "用户", "在线设备"]);
    expect(values).toEqual([relay.addr, ACCOUNT_NAME, "qelto", "1 / 3"]);
    expect(await page.locator(".disconnect-btn").isEnabled()).toBe(true);
    // the Disconnect label reads at WCAG AA (4.5:1) in both schemes
    for (const scheme of ["dark", "light"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      expect(await contrast(page.locator(".disconnect-btn")), scheme).toBeGreaterThanOrEqual(4.5);
    }
    await page.emulateMedia({ colorScheme: "dark" });
    await shoot(page, "05-status");
  });

  it("switches Start at login on and off through the agent's autostart entry", async () => {
    const entry = path.join(host.home, ".config", "autostart", "qeltodesktop.desktop");
    const box = page.locator(".status-settings input.start-at-login");
    expect(await text(page.locator(".status-settings input.start-at-login + .setting-label"))).toBe("登录时启动");
    expect(await box.isChecked()).toBe(false);
    expect(fs.existsSync(entry)).toBe(false);

    await box.click();
    await expect.poll(() => fs.existsSync(entry), WAIT).toBe(true);
    await page.locator(".status-settings input.start-at-login:checked").waitFor(WAIT);
    // The entry starts the agent's own program, hidden to the tray.
    expect(fs.readFileSync(entry, "utf8")).toContain(`Exec="${fs.realpathSync(HOST_BIN!)}" --hidden\n`);

    await box.click();
    await expect.poll(() => fs.existsSync(entry), WAIT).toBe(false);
    await page.locator(".status-settings input.start-at-login:not(:checked)").waitFor(WAIT);
  });

  it("checks the add dialog's fields before sending anything", async () => {
    await nav(1);
    await page.locator(".empty-state").waitFor(WAIT);
    expect(await text(page.locator(".empty-state p"))).toBe("暂无转发规则");
    await shoot(page, "06-forward-empty");
    await page.locator(".content-header .icon-button.primary").click();
    const modal = page.locator(".main-content .modal");
    await modal.waitFor(WAIT);
    expect(await modal.locator("select option").allTextContents()).toEqual([
      "请选择设备",
      "echo-box (SN-E2E-1)",
      "SN-E2E-2 (SN-E2E-2) - 无别名",
      "sleepy (SN-E2E-3) - 离线",
    ]);
    // the device without an alias cannot be chosen
    expect(await modal.locator("select option").evaluateAll((els) => els.map((e) => (e as HTMLOptionElement).disabled))).toEqual([
      false,
      false,
      true,
      false,
    ]);
    // the focus starts in the local port field
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("first-field");
    await shoot(page, "07-add-dialog");
    await modal.locator(".button-group .primary").click();
    expect(await dialogMessage()).toBe("本地端口必须在 1-65535 之间");
    await shoot(page, "08-add-alert");
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached", ...WAIT });
    // Escape closed the alert only; the add dialog stays
    localPort = await freePort();
    await modal.locator("input").first().fill(String(localPort));
    await modal.locator(".button-group .primary").click();
    expect(await dialogMessage()).toBe("请选择目标设备");
    await dialog().locator("button").click();
    await dialog().waitFor({ state: "detached", ...WAIT });
  });

  it("adds a rule, which shows as stopped", async () => {
    const modal = page.locator(".main-content .modal");
    await modal.locator("select").selectOption("SN-E2E-1@echo-box");
    await modal.locator("input").nth(1).fill("7");
    await modal.locator(".button-group .primary").click();
    await card(localPort).waitFor(WAIT);
    expect(await page.locator(".main-content .modal-overlay").count()).toBe(0);
    expect(await text(card(localPort).locator(".status-badge"))).toBe("已停止");
    expect(await text(card(localPort).locator(".route-target"))).toBe("echo-box:7");
    expect(await card(localPort).locator(".route-target").getAttribute("data-tip")).toBe("SN-E2E-1@echo-box");
    await shoot(page, "09-forward-stopped");
  });

  it("starts the rule and carries bytes through 127.0.0.1 and its port", async () => {
    await card(localPort).locator(".play-btn.play").click();
    await card(localPort).locator(".status-badge.running").waitFor(WAIT);
    expect(await dialog().count()).toBe(0); // starting asks nothing
    const data = randomBytes(256 * 1024);
    const back = await roundTrip(localPort, data);
    expect(back.equals(data)).toBe(true);
    await shoot(page, "10-forward-running");
  });

  it("reports a port that another program holds", async () => {
    const held = await holdPort();
    try {
      await page.locator(".content-header .icon-button.primary").click();
      const modal = page.locator(".main-content .modal");
      await modal.locator("input").first().fill(String(held.port));
      await modal.locator("select").selectOption("SN-E2E-1@echo-box");
      await modal.locator(".button-group .primary").click();
      await card(held.port).waitFor(WAIT);
      await card(held.port).locator(".play-btn.play").click();
      const message = await dialogMessage();
      expect(message).toMatch(/^操作失败: ./);
      expect(await card(held.port).locator(".status-badge.stopped").count()).toBe(1);
      await shoot(page, "11-start-refused");
      await dialog().locator("button").click();
      // delete the refused rule again
      await card(held.port).locator(".close-btn").click();
      expect(await dialogMessage()).toBe("确定要删除这条转发规则吗？");
      await dialog().locator("button.primary").click();
      await card(held.port).waitFor({ state: "detached", ...WAIT });
    } finally {
      await held.close();
    }
  });

  it("stops the rule only after the confirm", async () => {
    await card(localPort).locator(".play-btn.stop").click();
    expect(await dialogMessage()).toBe("确定要停止这条转发规则吗？");
    // the dialog's message reads at WCAG AA (4.5:1) in both schemes
    for (const scheme of ["dark", "light"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      expect(await contrast(dialog().locator(".confirm-message")), scheme).toBeGreaterThanOrEqual(4.5);
    }
    await page.emulateMedia({ colorScheme: "dark" });
    await shoot(page, "12-confirm-stop");
    // the focus is on Cancel, so Enter cancels
    await page.keyboard.press("Enter");
    await dialog().waitFor({ state: "detached", ...WAIT });
    expect(await card(localPort).locator(".status-badge.running").count()).toBe(1);
    expect((await roundTrip(localPort, Buffer.from("still running"))).toString()).toBe("still running");

    await card(localPort).locator(".play-btn.stop").click();
    await dialog().locator("button.primary").click();
    await card(localPort).locator(".status-badge.stopped").waitFor(WAIT);
    expect(await connectRefused(localPort)).toBe(true);
  });

  it("keeps the tooltip on the element under a resting pointer: Start becomes Stop, never empty, off the address", async () => {
    const tip = page.locator("body > .page-tooltip");
    // The tooltip box as drawn: its text, and whether it covers the rule's local address.
    const drawn = () =>
      page.evaluate((port) => {
        const box = document.querySelector<HTMLElement>("body > .page-tooltip");
        const shown = !!box && getComputedStyle(box).display !== "none" && box.getBoundingClientRect().width > 0;
        const source = Array.from(document.querySelectorAll(".route-source")).find((e) => e.textContent === `127.0.0.1:${port}`);
        const a = box?.getBoundingClientRect();
        const b = source?.getBoundingClientRect();
        const covers = !!a && !!b && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        return { shown, text: box?.textContent ?? "", covers };
      }, localPort);
    const play = card(localPort).locator(".play-btn");
    await play.hover();
    await tip.waitFor({ state: "visible", ...WAIT });
    expect(await drawn()).toEqual({ shown: true, text: "启动", covers: false });
    await shoot(page, "12a-tooltip-start", { keepPointer: true });

    // The click starts the rule; the card is built again under the resting pointer.
    await play.click();
    await card(localPort).locator(".status-badge.running").waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector("body > .page-tooltip")?.textContent === "停止", null, WAIT);
    expect(await drawn()).toEqual({ shown: true, text: "停止", covers: false });
    expect(await page.locator("body > .page-tooltip").count()).toBe(1);
    // No native tooltips anywhere, and every page tooltip has a text.
    expect(await page.locator("[title]").count()).toBe(0);
    expect(await page.locator("[data-tip='']").count()).toBe(0);
    await shoot(page, "12b-tooltip-stop", { keepPointer: true });

    // The route's target (on the address's row) keeps its tooltip off the address too.
    await card(localPort).locator(".route-target").hover();
    await page.waitForFunction(() => document.querySelector("body > .page-tooltip")?.textContent === "SN-E2E-1@echo-box", null, WAIT);
    expect((await drawn()).covers).toBe(false);
    await shoot(page, "12c-tooltip-target", { keepPointer: true });

    // The pointer leaves: no box is left behind.
    await page.mouse.move(399, 599);
    await page.dispatchEvent("html", "mouseout", { relatedTarget: null });
    await page.waitForFunction(() => document.querySelector<HTMLElement>("body > .page-tooltip")?.hidden === true, null, WAIT);

    // back to stopped for the steps below
    await card(localPort).locator(".play-btn.stop").click();
    await dialog().locator("button.primary").click();
    await card(localPort).locator(".status-badge.stopped").waitFor(WAIT);
  });

  it("warns at once of a held port and offers a free one in the add dialog; Escape cancels", async () => {
    const held = await holdPort();
    try {
      await page.locator(".content-header .icon-button.primary").click();
      const modal = page.locator(".main-content .modal");
      await modal.waitFor(WAIT);
      const suggestion = modal.locator(".port-suggestion");
      await suggestion.waitFor({ state: "visible", ...WAIT });
      expect(await text(suggestion)).toMatch(/^空闲端口: \d+$/);
      await modal.locator("input").first().fill(String(held.port));
      const warning = modal.locator(".field-warning");
      await warning.waitFor({ state: "visible", ...WAIT });
      expect(await text(warning)).toContain(`本地端口 ${held.port} 已被其他程序占用: 绑定本地端口 ${held.port} 失败:`);
      await shoot(page, "20-add-port-held");
      await modal.locator("input").first().fill(String(localPort));
      await page.locator(".field-warning", { hasText: "已被使用" }).waitFor(WAIT);
      expect(await text(warning)).toBe(`本地端口 ${localPort} 已被使用`);
      await suggestion.click();
      await warning.waitFor({ state: "hidden", ...WAIT });
      await page.keyboard.press("Escape");
      await modal.waitFor({ state: "detached", ...WAIT });
    } finally {
      await held.close();
    }
  });

  it("shows the rule's connections and bytes moving while data flows", async () => {
    await card(localPort).locator(".play-btn.play").click();
    await card(localPort).locator(".status-badge.running").waitFor(WAIT);
    await card(localPort).locator(".stats-conns", { hasText: "0 个连接" }).waitFor(WAIT);
    const socket = net.connect({ host: "127.0.0.1", port: localPort });
    socket.on("data", () => {});
    socket.on("error", () => {});
    const chunk = randomBytes(64 * 1024);
    const pump = setInterval(() => socket.write(chunk), 100);
    try {
      await card(localPort).locator(".stats-conns", { hasText: "1 个连接" }).waitFor(WAIT);
      const traffic = card(localPort).locator(".stats-traffic");
      const first = await text(traffic);
      // the counters keep moving while bytes flow, about once a second
      await page.waitForFunction(
        ([port, before]) => {
          const cards = Array.from(document.querySelectorAll(".forward-card"));
          const c = cards.find((e) => e.querySelector(".route-source")?.textContent === `127.0.0.1:${port}`);
          const now = c?.querySelector(".stats-traffic")?.textContent ?? "";
          return now !== before && /KB|MB/.test(now.split("↓")[1] ?? "");
        },
        [localPort, first] as const,
        WAIT,
      );
      await shoot(page, "21-forward-stats");
    } finally {
      clearInterval(pump);
      socket.destroy();
    }
    await card(localPort).locator(".stats-conns", { hasText: "0 个连接" }).waitFor(WAIT);
  });

  it("edits the running rule: it goes on running on its new port", async () => {
    await card(localPort).locator(".card-action.edit").click();
    const modal = page.locator(".main-content .modal");
    await modal.waitFor(WAIT);
    expect(await text(modal.locator("h3"))).toBe("编辑端口转发规则");
    expect(await modal.locator("input").first().inputValue()).toBe(String(localPort));
    const newPort = await freePort();
    await modal.locator("input").first().fill(String(newPort));
    await shoot(page, "22-edit-dialog");
    await modal.locator("input").first().press("Enter");
    await card(newPort).locator(".status-badge.running").waitFor(WAIT);
    // The card can show the new port with the status read before the stop, for
    // the moment between the update's event and the restart's answer: wait for
    // the listener itself, within the usual bound.
    const deadline = Date.now() + WAIT.timeout;
    let echoed: Buffer | null = null;
    while (echoed === null) {
      try {
        echoed = await roundTrip(newPort, Buffer.from("moved"));
      } catch (e) {
        if (!String(e).includes("ECONNREFUSED") || Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    expect(echoed.toString()).toBe("moved");
    expect(await connectRefused(localPort)).toBe(true);
    localPort = newPort;
  });

  it("opens the rule's address in a new tab and copies it", async () => {
    // The forward leads to an echo service, not a web server: answer the tab's request here.
    const address = `http://127.0.0.1:${localPort}/`;
    await ctx.route(address, (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "forwarded" }));
    const [popup] = await Promise.all([ctx.waitForEvent("page", WAIT), card(localPort).locator(".card-action.open").click()]);
    await popup.waitForLoadState("domcontentloaded");
    expect(popup.url()).toBe(address);
    expect(await popup.textContent("body")).toBe("forwarded");
    await popup.close();
    await ctx.unroute(address);
    await card(localPort).locator(".card-action.copy").click();
    const notice = page.locator(".forward-notice");
    await notice.waitFor(WAIT);
    expect(await text(notice)).toMatch(new RegExp(`^(已复制|无法复制) 127\\.0\\.0\\.1:${localPort}$`));
    await shoot(page, "23-copied");
    await notice.click();
    await notice.waitFor({ state: "detached", ...WAIT });
  });

  let offlinePort = 0;

  it("marks a rule to an offline device, says so on start and shows the relay's refusal, also in English", async () => {
    offlinePort = await freePort();
    await page.locator(".content-header .icon-button.primary").click();
    const modal = page.locator(".main-content .modal");
    await modal.locator("input").first().fill(String(offlinePort));
    await modal.locator("select").selectOption("SN-E2E-3@sleepy");
    await modal.locator("input").nth(1).fill("80");
    await modal.locator("input").nth(1).press("Enter");
    await card(offlinePort).waitFor(WAIT);
    expect(await text(card(offlinePort).locator(".offline-mark"))).toBe("离线");
    await card(offlinePort).locator(".play-btn.play").click();
    await card(offlinePort).locator(".status-badge.running").waitFor(WAIT);
    expect(await dialog().count()).toBe(0);
    expect(await text(page.locator(".forward-notice"))).toBe("设备 sleepy 离线：在其重新上线前连接会失败");
    await shoot(page, "24-offline-notice");
    // a connection is refused by the relay: the card shows it as the last failure
    await connectRefused(offlinePort).catch(() => false);
    await roundTrip(offlinePort, Buffer.from("x"), 3000).catch(() => null);
    const failure = card(offlinePort).locator(".stats-failure");
    await failure.waitFor(WAIT);
    expect(await text(failure)).toMatch(/^\d\d:\d\d:\d\d 失败: 打开远程通道失败: /);

    await page.locator(".lang-toggle").click();
    await page.locator(".lang-toggle", { hasText: "中" }).waitFor(WAIT);
    await card(offlinePort).locator(".stats-failure").waitFor(WAIT);
    expect(await text(card(offlinePort).locator(".stats-failure"))).toMatch(
      /^Failed \d\d:\d\d:\d\d: The relay did not open the channel \(device offline or no such port\): /,
    );
    expect(await card(offlinePort).locator(".stats-failure").getAttribute("data-tip")).toMatch(/^打开远程通道失败: /);
    expect(await text(card(offlinePort).locator(".offline-mark"))).toBe("Offline");
    await shoot(page, "25-failure-en");

    // an agent message in English, the original on hover: a second rule on a running rule's port
    await page.locator(".content-header .icon-button.primary").click();
    await modal.locator("input").first().fill(String(localPort));
    await modal.locator("select").selectOption("SN-E2E-1@echo-box");
    await modal.locator(".button-group .primary").click();
    await page.locator(".forward-card").nth(2).waitFor(WAIT);
    await page.locator(".forward-card").nth(2).locator(".play-btn.play").click();
    expect(await dialogMessage()).toBe(`Operation failed: Local port ${localPort} is held by another rule; stop that rule first`);
    expect(await dialog().locator(".confirm-message").getAttribute("data-tip")).toBe(
      `本地端口 ${localPort} 已被另一条规则占用，请先停止再试`,
    );
    await shoot(page, "26-error-en");
    await dialog().locator("button").click();
    await page.locator(".forward-card").nth(2).locator(".close-btn").click();
    await dialog().locator("button.primary").click();
    await page.locator(".forward-card").nth(2).waitFor({ state: "detached", ...WAIT });
    await page.locator(".lang-toggle").click();
    await page.locator(".lang-toggle", { hasText: "EN" }).waitFor(WAIT);
  });

  it("stops all and starts all", async () => {
    await page.locator(".stop-all").click();
    expect(await dialogMessage()).toBe("确定要停止全部运行中的转发规则吗？");
    await dialog().locator("button.primary").click();
    await card(localPort).locator(".status-badge.stopped").waitFor(WAIT);
    await card(offlinePort).locator(".status-badge.stopped").waitFor(WAIT);
    expect(await page.locator(".stop-all").isDisabled()).toBe(true);
    await page.locator(".start-all").click();
    await card(localPort).locator(".status-badge.running").waitFor(WAIT);
    await card(offlinePort).locator(".status-badge.running").waitFor(WAIT);
    expect((await roundTrip(localPort, Buffer.from("all"))).toString()).toBe("all");
    await shoot(page, "27-all-running");
    await page.locator(".stop-all").click();
    await dialog().locator("button.primary").click();
    await card(localPort).locator(".status-badge.stopped").waitFor(WAIT);
    await card(offlinePort).locator(".status-badge.stopped").waitFor(WAIT);
    await card(offlinePort).locator(".close-btn").click();
    await dialog().locator("button.primary").click();
    await card(offlinePort).waitFor({ state: "detached", ...WAIT });
  });

  it("deletes the rule after the confirm", async () => {
    await card(localPort).locator(".close-btn").click();
    expect(await dialogMessage()).toBe("确定要删除这条转发规则吗？");
    await shoot(page, "13-confirm-delete");
    await dialog().locator("button.primary").click();
    await page.locator(".empty-state").waitFor(WAIT);
    expect(await page.locator(".forward-card").count()).toBe(0);
  });

  it("switches the language both ways", async () => {
    const toggle = page.locator(".lang-toggle");
    expect(await text(toggle)).toBe("EN");
    expect(await toggle.getAttribute("data-tip")).toBe("切换语言");
    await toggle.click();
    await page.locator(".lang-toggle", { hasText: "中" }).waitFor(WAIT);
    expect(await page.evaluate(() => localStorage.getItem("qeltodesktop_lang"))).toBe("en");
    expect(await text(page.locator(".main-content h2"))).toBe("Port Forward");
    expect(await page.locator(".sidebar-top .nav-icon").evaluateAll((els) => els.map((e) => e.getAttribute("data-tip")))).toEqual([
      "Devices",
      "Port Forward",
      "Status",
    ]);
    await shoot(page, "14-forward-empty-en");
    await nav(0);
    await shoot(page, "15-devices-en");
    await nav(2);
    expect(await text(page.locator(".status-main h3"))).toBe("Connected");
    await shoot(page, "16-status-en");
    await page.locator(".lang-toggle").click();
    await page.locator(".lang-toggle", { hasText: "EN" }).waitFor(WAIT);
    expect(await page.evaluate(() => localStorage.getItem("qeltodesktop_lang"))).toBe("zh");
    expect(await text(page.locator(".status-main h3"))).toBe("已连接");
  });

  it("disconnects, offering the key that the configuration held when the page started (none)", async () => {
    await nav(2);
    await page.locator(".disconnect-btn").click();
    await page.locator(".connect-screen .connect-form").waitFor(WAIT);
    expect(await page.locator(".connect-screen input").inputValue()).toBe("");
    expect(await page.locator(".connect-button").isDisabled()).toBe(true);
  });

  it("logs in automatically on a reload with the key that the login saved", async () => {
    const logins = await authenticatedCount();
    await page.reload();
    await page.locator(".app-layout").waitFor(WAIT);
    expect(await authenticatedCount()).toBe(logins + 1);
    await page.locator(".device-card").first().waitFor(WAIT);
    expect(await page.locator(".device-card").count()).toBe(3);
  });

  it("comes back connected after a reload while the agent is connected, without a new login", async () => {
    const logins = await authenticatedCount();
    await page.reload();
    await page.locator(".app-layout").waitFor(WAIT);
    await page.locator(".device-card").first().waitFor(WAIT);
    expect(await page.locator(".device-card").count()).toBe(3);
    expect(await authenticatedCount()).toBe(logins);
  });

  it("logs in automatically when a new agent process starts with the saved key", async () => {
    await nav(2);
    await page.locator(".disconnect-btn").click();
    await page.locator(".connect-screen .connect-form").waitFor(WAIT);
    expect(await page.locator(".connect-screen input").inputValue()).toBe(SEED);
    await shoot(page, "17-connect-saved-key");

    await host.stop();
    const logins = await authenticatedCount();
    host = await startHost(HOST_BIN!, relay, home, "browser-host-2");
    await page.goto(host.url);
    await page.locator(".app-layout").waitFor(WAIT);
    expect(await authenticatedCount()).toBe(logins + 1);
    await page.locator(".device-card").first().waitFor(WAIT);
    expect(await page.locator(".device-card").count()).toBe(3);
  });

  it("starts in English when English is stored, whatever the browser language", async () => {
    expect(await page.evaluate(() => navigator.language)).toBe("zh-CN");
    await page.evaluate(() => localStorage.setItem("qeltodesktop_lang", "en"));
    await page.reload();
    await page.locator(".app-layout").waitFor(WAIT);
    expect(await text(page.locator(".main-content h2"))).toBe("Devices");
    await nav(2);
    await page.locator(".disconnect-btn").click();
    await page.locator(".connect-screen .connect-form").waitFor(WAIT);
    expect(await text(page.locator(".connect-button"))).toBe("Connect");
    expect(await page.locator(".connect-screen input").getAttribute("placeholder")).toBe("Paste your Agent key (Base64)");
    expect(await page.locator(".connect-screen input").inputValue()).toBe(SEED);
    await shoot(page, "18-connect-en");
  });

  it("changes on its own when the relay drops the session, and comes back by itself with the setting on", async () => {
    await page.locator(".connect-button").click();
    await page.locator(".app-layout").waitFor(WAIT);
    let t0 = Date.now();
    expect(await relay.control("drop")).toMatch(/^ok/);
    // Setting off: the page goes to the connect view by itself and names the reason.
    await page.locator(".connect-screen .notice-message").waitFor(WAIT);
    console.log(`e2e: relay dropped the session; page showed it after ${Date.now() - t0} ms`);
    expect(await text(page.locator(".connect-screen .notice-message"))).toMatch(/^Connection lost: /);
    await shoot(page, "19-session-dropped");

    await page.locator(".connect-button").click();
    await page.locator(".app-layout").waitFor(WAIT);
    await nav(2);
    await page.locator('input[data-setting="autoReconnect"]').check();
    await page.locator(".connection-indicator.connected").waitFor(WAIT);
    const logins = await authenticatedCount();
    t0 = Date.now();
    expect(await relay.control("drop")).toMatch(/^ok/);
    // Setting on: the main view stays, the indicator turns, then the agent is back on its own.
    await page.locator(".notice-bar", { hasText: /^Reconnecting… attempt 1 in \d+ s/ }).waitFor(WAIT);
    console.log(`e2e: reconnect pending shown after ${Date.now() - t0} ms`);
    await page.locator(".connection-indicator.connected").waitFor(WAIT);
    console.log(`e2e: connected again after ${Date.now() - t0} ms`);
    expect(await authenticatedCount()).toBe(logins + 1);
    expect(await page.locator(".notice-bar").isHidden()).toBe(true);
    await page.locator('input[data-setting="autoReconnect"]').uncheck();
  });

  it("raised no script error on the page", () => {
    expect(pageErrors).toEqual([]);
  });
});
