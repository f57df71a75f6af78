// Starts the real executable's loopback front end against a fixture home and
// drives Debian's chromium through playwright-core (never a downloaded browser).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.FENNELWICK_CHROMIUM || "/usr/bin/chromium";

// A port that is free now, for a service started later. It is taken below the kernel's range
// of ephemeral ports: a port from that range is soon handed to some other test's outgoing
// connection, and the service that starts a second later finds it in use.
export function freePort() {
  const tryPort = (port) =>
    new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(null));
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(port)));
    });
  return (async () => {
    for (;;) {
      const port = await tryPort(20000 + Math.floor(Math.random() * 12000));
      if (port !== null) return port;
    }
  })();
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** Runs the application on 127.0.0.1 with a free port; resolves with the
 * one URL line it prints and a stop function. */
export async function startApp(exe, home) {
  const env = {
    ...process.env,
    FENNELWICK_LISTEN: "127.0.0.1:0",
    FENNELWICK_TEST_HOME: home,
    FENNELWICK_DATA_DIR: path.join(home, "data"),
    // The review service stays off unless a test starts it on a port of its own.
    FENNELWICK_API_PORT: process.env.FENNELWICK_E2E_API_PORT ?? "0",
  };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "CLAUDE_CONFIG_DIR", "CODEX_HOME"]) delete env[k];
  // Price downloads go to a closed loopback port: tests never reach the internet.
  env.FENNELWICK_PRICING_MODELS_API = env.FENNELWICK_PRICING_CATALOG = "https://127.0.0.1:9";
  const child = spawn(exe, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL line within 20 s; stderr: " + stderr)), 20_000);
    const rl = readline.createInterface({ input: child.stdout });
    rl.once("line", (l) => {
      clearTimeout(timer);
      resolve(l.trim());
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`application exited with ${code}; stderr: ${stderr}`));
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(url)) throw new Error("unexpected URL line: " + url);
  const stop = async () => {
    if (child.exitCode !== null) return;
    const done = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(t);
  };
  return { url, stop, origin: new URL(url).origin, pid: child.pid };
}

export async function startBrowser() {
  const userDataDir = tempDir("fw-chromium-");
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1360, height: 850 },
    locale: "en-US",
  });
  const close = async () => {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

/** Starts the executable named by FENNELWICK_EXE against `home` and opens its
 * page in chromium. The page's commands are recorded in `ipc` as
 * { command, args } and its uncaught errors in `pageErrors`; `close` ends the
 * browser and the application and removes `home`. */
export async function launch(home) {
  const exe = process.env.FENNELWICK_EXE;
  const session = { app: null, browser: null, page: null, ipc: [], pageErrors: [] };
  session.close = async () => {
    await session.browser?.close();
    await session.app?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    if (!exe) throw new Error("FENNELWICK_EXE must name the fennelwick executable");
    session.app = await startApp(exe, home);
    session.browser = await startBrowser();
    const page = session.browser.context.pages()[0] ?? (await session.browser.context.newPage());
    session.page = page;
    page.on("pageerror", (e) => session.pageErrors.push(e.message));
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith("/ipc/")) return;
      let args = null;
      try {
        args = JSON.parse(r.postData() ?? "null");
      } catch {
        args = r.postData();
      }
      session.ipc.push({ command: decodeURIComponent(u.pathname.slice(5)), args });
    });
    await page.goto(session.app.url);
  } catch (e) {
    await session.close();
    throw e;
  }
  return session;
}
