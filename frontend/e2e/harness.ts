// Processes and helpers for the end-to-end run: a local echo service, the development relay, the
// browser host (the real agent core behind the page's bridge, served on 127.0.0.1) and Chromium.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";

export const ARTIFACTS = process.env.QELTO_E2E_ARTIFACTS ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "artifacts");
const STARTUP_MS = 60_000;

export function newKeySeed(): string {
  return randomBytes(32).toString("base64");
}

export function tempDir(prefix: string): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** A port of 127.0.0.1 that was free a moment ago. */
export async function freePort(): Promise<number> {
  const server = net.createServer();
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const port = (server.address() as net.AddressInfo).port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** A TCP service on 127.0.0.1 that sends back every byte it receives. */
export async function startEcho(): Promise<{ port: number; close: () => Promise<void> }> {
  const sockets = new Set<net.Socket>();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    socket.pipe(socket);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: (server.address() as net.AddressInfo).port,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

/** Holds a port of 127.0.0.1 so that nothing else can listen on it. */
export async function holdPort(): Promise<{ port: number; close: () => Promise<void> }> {
  const server = net.createServer((s) => s.destroy());
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: (server.address() as net.AddressInfo).port,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/** Connects to 127.0.0.1:port, writes `data` and collects the same number of bytes back. */
export function roundTrip(port: number, data: Buffer, timeoutMs = 20_000): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let got = 0;
    const socket = net.connect({ host: "127.0.0.1", port });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no echo within ${timeoutMs} ms (${got} of ${data.length} bytes)`));
    }, timeoutMs);
    socket.on("connect", () => socket.write(data));
    socket.on("data", (chunk: Buffer) => {
      chunks.push(chunk);
      got += chunk.length;
      if (got >= data.length) {
        clearTimeout(timer);
        socket.end();
        resolve(Buffer.concat(chunks));
      }
    });
    socket.on("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    socket.on("close", () => {
      clearTimeout(timer);
      if (got < data.length) reject(new Error(`closed after ${got} of ${data.length} bytes`));
    });
  });
}

/** Resolves when a TCP connect to 127.0.0.1:port is refused (nothing listens there). */
export function connectRefused(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.on("error", () => resolve(true));
  });
}

export interface Proc {
  child: ChildProcess;
  /** The first stdout line that matched the start pattern. */
  line: string;
  stop: () => Promise<void>;
}

/**
 * Starts a program, sending its standard error to a log file, and waits for the first standard
 * output line that matches `ready`.
 */
export async function startProcess(
  name: string,
  command: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  ready: RegExp,
): Promise<Proc> {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const log = fs.createWriteStream(path.join(ARTIFACTS, `${name}.log`));
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stderr!.pipe(log);
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const line = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} printed no start line in ${STARTUP_MS} ms`)), STARTUP_MS);
    const lines = readline.createInterface({ input: child.stdout! });
    lines.on("line", (l) => {
      log.write(`[stdout] ${l}\n`);
      if (ready.test(l)) {
        clearTimeout(timer);
        resolve(l);
      }
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended before it was ready (code ${code}, signal ${signal}); see ${name}.log`));
    });
  });
  return {
    child,
    line,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(killer);
      }
      log.end();
    },
  };
}

export interface Relay extends Proc {
  addr: string;
  hostKey: string;
  /** Sends one control command (see the relay's --control) and returns its reply line. */
  control: (request: string) => Promise<string>;
}

export interface RelayAccount {
  keySeed: string;
  userId: number;
  username: string;
  devices: unknown[];
  targets: Record<string, string>;
}

export async function startRelay(binary: string, dir: string, accounts: RelayAccount[]): Promise<Relay> {
  const file = path.join(dir, "accounts.json");
  fs.writeFileSync(
    file,
    JSON.stringify({
      accounts: accounts.map((a) => ({
        key_seed: a.keySeed,
        user_id: a.userId,
        username: a.username,
        devices: a.devices,
        targets: a.targets,
      })),
    }),
  );
  const socketPath = path.join(dir, "relay.sock");
  const proc = await startProcess("devrelay", binary, ["--accounts", file, "--control", socketPath], process.env, /^\{.*"addr"/);
  const ready = JSON.parse(proc.line) as { addr: string; hostkey: string };
  const control = (request: string) =>
    new Promise<string>((resolve, reject) => {
      const socket = net.connect(socketPath);
      let reply = "";
      socket.on("connect", () => socket.write(`${request}\n`));
      socket.on("data", (d) => (reply += d.toString()));
      socket.on("end", () => resolve(reply.trim()));
      socket.on("error", reject);
    });
  return { ...proc, addr: ready.addr, hostKey: ready.hostkey, control };
}

export interface Host extends Proc {
  url: string;
  home: string;
}

/** Starts the browser host against the relay, with its own home folder (its own configuration). */
export async function startHost(binary: string, relay: Relay, home: string, name = "browser-host"): Promise<Host> {
  fs.mkdirSync(home, { recursive: true });
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    QELTO_DEV_RELAY_ADDR: relay.addr,
    QELTO_DEV_RELAY_HOSTKEY: relay.hostKey,
  };
  const proc = await startProcess(name, binary, [], env, /https?:\/\/127\.0\.0\.1:\d+\S*/);
  const url = /https?:\/\/127\.0\.0\.1:\d+\S*/.exec(proc.line)![0];
  return { ...proc, url, home };
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium with a fresh profile and the window's fixed 400x600 size. */
export async function launchBrowser(profileDir: string, locale = "zh-CN"): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: process.env.QELTO_CHROMIUM ?? "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    headless: true,
    viewport: { width: 400, height: 600 },
    deviceScaleFactor: 1,
    locale,
    colorScheme: "dark",
  });
}

/** Screenshots the page in the dark and in the light scheme, then goes back to dark. */
export async function shoot(page: Page, name: string, opts: { keepPointer?: boolean } = {}): Promise<void> {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Park the pointer in the sidebar's empty corner so no hover look (nor tooltip) shows, unless the
  // picture is of what the pointer shows.
  if (!opts.keepPointer) await page.mouse.move(2, 598);
  for (const scheme of ["dark", "light"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${scheme}.png`), animations: "disabled", caret: "hide" });
  }
  await page.emulateMedia({ colorScheme: "dark" });
}
