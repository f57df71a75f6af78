// The LLM-request view of long sessions in both windows: how long the view takes to be
// drawn, to show the middle of its list and to close, how many DOM nodes it leaves, and
// the peak memory of the process that draws it (chromium's renderer through the loopback
// front end; the desktop window's web process under Xvfb): over the whole run, with the
// session shown before the view opens, and until the view is drawn; and what it holds
// a few seconds after both lists are drawn.
//
//   node bench/llm_view.mjs \
//        --variant now:build/release/fennelwick:build/release/tests/e2e/fennelwick_e2e_host \
//        [--variant before:OLD_APP:OLD_HOST] [--sizes 5,20,60] [--short-mb 150] [--tiny-mb 0]
//        [--codex-mb 0] [--reopen 0]
//        [--windows chromium,desktop] [--cap-mb 3000] [--timeout-s 120]
//
// Sessions: real-shaped Claude Code sessions of each size, one of short records and one of the
// shortest (see `session`), and a Codex rollout of short turns (`codexSession`). A run whose
// process passes --cap-mb, or whose view is not drawn within --timeout-s, is stopped and
// reported so: the machine is shared. Run from the repository root; the web folder's
// playwright-core drives Debian's chromium.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync, createWriteStream, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const require = createRequire(new URL("../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const opts = { variants: [], sizes: [5, 20, 60], shortMb: 150, tinyMb: 0, codexMb: 0, reopen: 0, windows: ["chromium", "desktop"], capMb: 3000, timeoutS: 120 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = () => process.argv[++i];
  if (a === "--variant") {
    const [name, app, host] = v().split(":");
    opts.variants.push({ name, app: resolve(app), host: resolve(host) });
  } else if (a === "--sizes") opts.sizes = v().split(",").filter(Boolean).map(Number);
  else if (a === "--short-mb") opts.shortMb = Number(v());
  else if (a === "--tiny-mb") opts.tinyMb = Number(v());
  else if (a === "--codex-mb") opts.codexMb = Number(v());
  else if (a === "--reopen") opts.reopen = Number(v());
  else if (a === "--windows") opts.windows = v().split(",");
  else if (a === "--cap-mb") opts.capMb = Number(v());
  else if (a === "--timeout-s") opts.timeoutS = Number(v());
  else throw new Error("unknown argument " + a);
}
if (opts.variants.length === 0) throw new Error("at least one --variant is needed");

const tmp = mkdtempSync(join(tmpdir(), "fennelwick-llm-view-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- sessions

const WORDS = "alpha beta gamma delta file test build run check read write list parse value index tree node edit".split(" ");
const text = (n, k) => Array.from({ length: n }, (_, j) => WORDS[(k * 7 + j * 3 + j * j) % WORDS.length]).join(" ");

// A session of Claude Code records of at least `mb` MB in its own home. `shape` "real": each
// prompt is answered by a few requests, each a reply that calls a tool and that tool's
// result (about 4.5 KB a request, as in real sessions); "short": a brief prompt and a brief
// answer (about 1.2 KB a request); "tiny": a prompt and an answer of a few words (about 0.9 KB
// a request), the records that give the reader and the view their longest lists.
async function session(shape, mb) {
  const home = join(tmp, `${shape}-${mb}`);
  const dir = join(home, ".claude", "projects", "-bench-" + shape);
  mkdirSync(dir, { recursive: true });
  const sid = "5b1c7f0e-0000-4000-8000-00000000000" + { real: "1", short: "2", tiny: "3" }[shape];
  const words = shape === "tiny" ? 3 : 0;
  const out = createWriteStream(join(dir, sid + ".jsonl"));
  let parent = null;
  let written = 0;
  let clock = Date.UTC(2025, 5, 10);
  let n = 0;
  const emit = async (type, body, extra = "") => {
    const uuid = `${type[0]}-${n++}`;
    const ts = new Date((clock += 1500)).toISOString();
    const line =
      `{"parentUuid":${parent ? `"${parent}"` : "null"},"isSidechain":false,"userType":"external","cwd":"/bench/${shape}",` +
      `"sessionId":"${sid}","version":"2.0.14","gitBranch":"main","type":"${type}",${body}${extra},"uuid":"${uuid}","timestamp":"${ts}"}\n`;
    parent = uuid;
    written += Buffer.byteLength(line);
    if (!out.write(line)) await new Promise((r) => out.once("drain", r));
  };
  const usage = (i) =>
    `"usage":{"input_tokens":${100 + (i % 50)},"cache_creation_input_tokens":${i % 700},"cache_read_input_tokens":${i * 10},` +
    `"output_tokens":${20 + (i % 30)},"service_tier":"standard"}`;
  const reply = (i, content, stop) =>
    `"message":{"id":"msg_${i}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",` +
    `"content":[${content}],"stop_reason":"${stop}","stop_sequence":null,${usage(i)}}`;
  for (let req = 0; written < mb * 1e6; ) {
    await emit("user", `"message":{"role":"user","content":"${text(words || (shape === "real" ? 50 : 40), req)}"}`);
    if (shape === "real") {
      const rounds = 2 + (req % 6);
      for (let k = 0; k < rounds; k++, req++) {
        const tool = `toolu_${req}`;
        await emit(
          "assistant",
          reply(req, `{"type":"text","text":"${text(25, req)}"},{"type":"tool_use","id":"${tool}","name":"Read","input":{"file_path":"/bench/real/src/${WORDS[req % WORDS.length]}.ts","limit":2000,"offset":1}}`, "tool_use"),
          `,"requestId":"req_${req}"`,
        );
        await emit(
          "user",
          `"message":{"role":"user","content":[{"tool_use_id":"${tool}","type":"tool_result","content":"${text(700, req)}"}]}`,
          `,"toolUseResult":{"type":"text","file":{"filePath":"/bench/real/src/x.ts","numLines":40}}`,
        );
      }
    }
    await emit("assistant", reply(req, `{"type":"text","text":"${text(words || 50, req + 1)}"}`, "end_turn"), `,"requestId":"req_${req}"`);
    req++;
  }
  await new Promise((r) => out.end(r));
  return { name: `${shape} ${mb} MB`, home, agent: "claude" };
}

// A Codex rollout of at least `mb` MB in its own home, turns of a prompt and an answer of a
// few words each, its records in the order the CLI writes them.
async function codexSession(mb) {
  const home = join(tmp, `codex-${mb}`);
  const id = "019c6a31-7b20-7e51-9d3a-5f1c2e8b4a91";
  const dir = join(home, ".codex", "sessions", "2026", "02", "14");
  mkdirSync(dir, { recursive: true });
  const out = createWriteStream(join(dir, `rollout-2026-02-14T10-00-00-${id}.jsonl`));
  let written = 0;
  let clock = Date.UTC(2026, 1, 14, 10);
  const emit = async (type, payload) => {
    const line = `{"timestamp":"${new Date((clock += 700)).toISOString()}","type":"${type}","payload":${payload}}\n`;
    written += Buffer.byteLength(line);
    if (!out.write(line)) await new Promise((r) => out.once("drain", r));
  };
  await emit(
    "session_meta",
    `{"id":"${id}","timestamp":"2026-02-14T10:00:00.000Z","cwd":"/bench/codex","originator":"codex_cli_rs","cli_version":"0.63.0","instructions":null,"source":"cli","model_provider":"openai"}`,
  );
  let total = 0;
  for (let turn = 0; written < mb * 1e6; turn++) {
    const tid = `turn-${turn}`;
    const prompt = text(3, turn);
    const answer = text(3, turn + 1);
    total += 1200;
    await emit("event_msg", `{"type":"task_started","turn_id":"${tid}","model_context_window":258400}`);
    await emit("turn_context", `{"turn_id":"${tid}","cwd":"/bench/codex","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},"model":"gpt-5-codex","effort":"medium","summary":"auto"}`);
    await emit("response_item", `{"type":"message","role":"user","content":[{"type":"input_text","text":"${prompt}"}]}`);
    await emit("event_msg", `{"type":"user_message","message":"${prompt}","images":[]}`);
    await emit("event_msg", `{"type":"agent_message","message":"${answer}"}`);
    await emit("response_item", `{"type":"message","role":"assistant","content":[{"type":"output_text","text":"${answer}"}]}`);
    await emit(
      "event_msg",
      `{"type":"token_count","info":{"total_token_usage":{"input_tokens":${total},"cached_input_tokens":0,"output_tokens":${turn * 20},"reasoning_output_tokens":0,"total_tokens":${total + turn * 20}},"last_token_usage":{"input_tokens":1200,"cached_input_tokens":0,"output_tokens":20,"reasoning_output_tokens":0,"total_tokens":1220},"model_context_window":258400},"rate_limits":null}`,
    );
    await emit("event_msg", `{"type":"task_complete","turn_id":"${tid}","last_agent_message":"${answer}"}`);
  }
  await new Promise((r) => out.end(r));
  return { name: `codex ${mb} MB`, home, agent: "codex" };
}

// ---- processes

function descendants(pid) {
  const all = [];
  const walk = (p) => {
    let kids = [];
    try {
      kids = readFileSync(`/proc/${p}/task/${p}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {}
    for (const k of kids) {
      all.push(k);
      walk(k);
    }
  };
  walk(pid);
  return all;
}

function status(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/status`, "utf8");
    const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, "m").exec(s) ?? [0, 0])[1]);
    return { rss: kb("VmRSS") / 1024, hwm: kb("VmHWM") / 1024 };
  } catch {
    return { rss: 0, hwm: 0 };
  }
}

function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "";
  }
}

// Samples the processes `pick` names every 100 ms: the peak resident size seen, and
// whether it passed the cap. `mark()` splits the run where the view is about to be opened
// (the size then and the peak before it are the reader's own, with the session shown), and
// again once it is drawn (the peak until then is the view's open), and a third time a few
// idle seconds later (the size then is what both lists hold; what follows is the answer read
// again while the first may not be collected yet).
function sampler(pick) {
  let peak = 0;
  let before = null;
  let atMark = null;
  let drawn = null;
  let heldDrawn = null;
  let reopened = null;
  let over = false;
  const sample = () => {
    let sum = 0;
    for (const p of pick()) sum += status(p).rss;
    peak = Math.max(peak, sum);
    if (sum > opts.capMb) over = true;
    return sum;
  };
  const timer = setInterval(sample, 100);
  return {
    peak: () => peak,
    over: () => over,
    mark: () => {
      if (atMark === null) {
        atMark = sample();
        before = peak;
      } else if (drawn === null) {
        sample();
        drawn = peak;
      } else if (heldDrawn === null) heldDrawn = sample();
      else {
        sample();
        reopened = peak;
      }
    },
    before: () => ({ atMarkMb: atMark, peakBeforeMb: before, peakDrawnMb: drawn, heldDrawnMb: heldDrawn, peakReopenedMb: reopened }),
    stop: () => clearInterval(timer),
  };
}

function environment(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    FENNELWICK_TEST_HOME: home,
    FENNELWICK_DATA_DIR: join(home, "data"),
    FENNELWICK_API_PORT: "0",
    XDG_CONFIG_HOME: join(home, "config"),
    FENNELWICK_PRICING_MODELS_API: "https://127.0.0.1:9",
    FENNELWICK_PRICING_CATALOG: "https://127.0.0.1:9",
    ...extra,
  };
}

// ---- what the page does, in either window: opens the one session of the one project,
// then the LLM view; reports its timings through `report`.
const driveScript = () => DRIVE.replaceAll("TIMEOUT_MS", opts.timeoutS * 1000).replace("REOPEN_COUNT", opts.reopen);
const DRIVE = `async function drive(report, mark, agent) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, ms) => { const end = performance.now() + ms; for (;;) { const v = f(); if (v) return v; if (performance.now() > end) return null; await sleep(20); } };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  if (agent !== "claude") {
    const tab = await until(() => document.querySelector('.agents button[data-agent="' + agent + '"]'), 60000);
    if (!tab) return report({ error: "no agent tab" });
    tab.click();
    await sleep(500);
  }
  const project = await until(() => document.querySelector(".project-main"), 60000);
  if (!project) return report({ error: "no project" });
  project.click();
  const session = await until(() => document.querySelector(".session button"), 60000);
  if (!session) return report({ error: "no session" });
  session.click();
  const toggle = await until(() => { const b = document.querySelector(".llm-toggle"); return b && document.querySelector(".transcript .vrow") ? b : null; }, 300000);
  if (!toggle) return report({ error: "no transcript" });
  await sleep(500);
  await mark();
  const t0 = performance.now();
  toggle.click();
  const REOPEN = Number("REOPEN_COUNT");
  const drawn = await until(() => { const p = document.querySelector(".llm-panel"); return p && p.querySelector(".llm-call") && !p.querySelector(".llm-head > .muted") ? p : null; }, TIMEOUT_MS);
  if (!drawn) return report({ error: "not drawn", after: performance.now() - t0 });
  await frame();
  const open = performance.now() - t0;
  await mark();
  // What stays once the engine has had a few idle seconds to collect what parsing left.
  await sleep(5000);
  await mark();
  const calls = drawn.querySelectorAll(".llm-call").length;
  // The lists' lengths: the transcript's rows and the view's (its requests and a few heads).
  const rows = [document.querySelector(".transcript .vlist-inner"), drawn.querySelector(".vlist-inner")].map((l) => Number(l?.dataset.rows ?? 0));
  const nodes = document.getElementsByTagName("*").length;
  const partial = !!drawn.querySelector(".partial-notice");
  const list = drawn.querySelector(".vlist") || drawn.querySelector(".llm-body");
  const t1 = performance.now();
  list.scrollTop = list.scrollHeight / 2;
  list.dispatchEvent(new Event("scroll"));
  await frame(); await frame();
  const scroll = performance.now() - t1;
  const middle = drawn.querySelector(".llm-call .llm-call-head .muted + .muted")?.textContent ?? "";
  const t2 = performance.now();
  drawn.querySelector(".llm-head button").click();
  await until(() => !document.querySelector(".llm-panel"), 600000);
  await frame();
  const close = performance.now() - t2;
  // The view closed and opened again, as a user goes back to it: what a repeat holds on to.
  for (let k = 0; k < REOPEN; k++) {
    document.querySelector(".llm-toggle").click();
    const again = await until(() => { const p = document.querySelector(".llm-panel"); return p && p.querySelector(".llm-call") && !p.querySelector(".llm-head > .muted") ? p : null; }, TIMEOUT_MS);
    if (!again) return report({ error: "not drawn again", after: performance.now() - t2 });
    await frame();
    again.querySelector(".llm-head button").click();
    await until(() => !document.querySelector(".llm-panel"), 600000);
  }
  if (REOPEN > 0) await mark();
  // The same answer asked for again and parsed, nothing drawn: what of "open" is the
  // backend's, the transfer's and JSON.parse's.
  const t3 = performance.now();
  const path = document.querySelector(".transcript").dataset.path;
  await window.__fennelwickBridge.invoke("read_llm_trace", { agent, path });
  const read = performance.now() - t3;
  return report({ open, scroll, close, read, calls, nodes, partial, middle, rows });
}`;

async function measureChromium(variant, session) {
  const app = spawn(variant.app, [], { env: environment(session.home, { FENNELWICK_LISTEN: "127.0.0.1:0" }), stdio: ["ignore", "pipe", "ignore"] });
  const url = await new Promise((res, rej) => {
    let out = "";
    app.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) res(out.split("\n")[0]);
    });
    app.on("exit", () => rej(new Error("app exited")));
  });
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const renderers = () => descendants(process.pid).filter((p) => cmdline(p).includes("--type=renderer"));
  const mem = sampler(renderers);
  let done = false;
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    // The JS heap after a full collection, where the view is opened and once both lists
    // are held: what the reader's messages and the view's list keep, apart from the engine.
    const cdp = await page.context().newCDPSession(page);
    const heaps = [];
    let marks = 0;
    await page.exposeFunction("__llmViewMark", async () => {
      mem.mark();
      if (marks++ === 1) return;
      await cdp.send("HeapProfiler.collectGarbage");
      heaps.push((await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576);
    });
    await page.goto(url);
    const result = await Promise.race([
      page.evaluate(`(async () => { ${driveScript()}; return await drive((r) => r, () => window.__llmViewMark(), ${JSON.stringify(session.agent)}); })()`),
      (async () => {
        while (!mem.over() && !done) await sleep(200);
        return { error: `renderer over ${opts.capMb} MB` };
      })(),
    ]);
    return { ...result, ...mem.before(), peakMb: mem.peak(), heapShownMb: heaps[0], heapHeldMb: heaps[1] };
  } finally {
    done = true;
    mem.stop();
    await browser.close().catch(() => {});
    app.kill("SIGKILL");
  }
}

async function measureDesktop(variant, session) {
  const script = `(function start() {
    const b = window.__fennelwickBridge;
    if (!b) { setTimeout(start, 100); return; }
    ${driveScript()}
    drive(
      (r) => b.invoke("e2e_say", { text: "llm-view " + JSON.stringify(r) }),
      () => b.invoke("e2e_say", { text: "llm-view-mark" }),
      ${JSON.stringify(session.agent)},
    );
  })();`;
  const runtime = join(session.home, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const xvfb = spawn("Xvfb", [":97", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], { stdio: "ignore" });
  await sleep(1000);
  const env = environment(session.home, {
    DISPLAY: ":97",
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: "1",
    FENNELWICK_E2E_STARTUP_SCRIPT: script,
  });
  delete env.FENNELWICK_LISTEN;
  delete env.WAYLAND_DISPLAY;
  const host = spawn("dbus-run-session", ["--", variant.host], { env, stdio: ["ignore", "pipe", "ignore"] });
  const web = () => descendants(host.pid).filter((p) => cmdline(p).includes("WebKitWebProcess"));
  const mem = sampler(web);
  try {
    const result = await new Promise((res) => {
      let out = "";
      let marked = 0;
      const timer = setTimeout(() => res({ error: "timed out" }), (opts.timeoutS + 400) * 1000);
      const over = setInterval(() => mem.over() && res({ error: `web process over ${opts.capMb} MB` }), 200);
      host.stdout.on("data", (d) => {
        out += d;
        const marks = out.split("e2e: page says llm-view-mark").length - 1;
        for (; marked < marks; marked++) mem.mark();
        const m = /e2e: page says llm-view (.*)\n/.exec(out);
        if (m) {
          clearTimeout(timer);
          clearInterval(over);
          res(JSON.parse(m[1]));
        }
      });
    });
    return { ...result, ...mem.before(), peakMb: mem.peak() };
  } finally {
    mem.stop();
    for (const p of descendants(host.pid).reverse()) {
      try {
        process.kill(p, "SIGKILL");
      } catch {}
    }
    host.kill("SIGKILL");
    xvfb.kill("SIGKILL");
    await sleep(500);
  }
}

const fmt = (r) =>
  r.error
    ? `${r.error}${r.after ? ` after ${(r.after / 1000).toFixed(1)} s` : ""}, peak ${r.peakMb.toFixed(0)} MB`
    : `open ${(r.open / 1000).toFixed(2)} s (answer read and parsed alone ${(r.read / 1000).toFixed(2)} s), scroll ${r.scroll.toFixed(0)} ms, close ${r.close.toFixed(0)} ms, ` +
      `${r.rows ? `${r.rows[0]} transcript rows, ${r.rows[1]} view rows, ` : ""}${r.calls} cards, ${r.nodes} nodes, peak ${r.peakMb.toFixed(0)} MB${r.partial ? ", cut notice" : ""}` +
      (r.atMarkMb === null
        ? ""
        : ` (session shown ${r.atMarkMb.toFixed(0)} MB, peak before the view ${r.peakBeforeMb.toFixed(0)} MB, until drawn ${(r.peakDrawnMb ?? 0).toFixed(0)} MB, held 5 s after ${(r.heldDrawnMb ?? 0).toFixed(0)} MB${r.peakReopenedMb ? `, peak over ${opts.reopen} more opens ${r.peakReopenedMb.toFixed(0)} MB` : ""})`) +
      (r.heapHeldMb === undefined ? "" : `; JS heap collected: session shown ${r.heapShownMb.toFixed(0)} MB, both lists ${r.heapHeldMb.toFixed(0)} MB`);

try {
  const sessions = [];
  for (const mb of opts.sizes) sessions.push(await session("real", mb));
  if (opts.shortMb > 0) sessions.push(await session("short", opts.shortMb));
  if (opts.tinyMb > 0) sessions.push(await session("tiny", opts.tinyMb));
  if (opts.codexMb > 0) sessions.push(await codexSession(opts.codexMb));
  for (const s of sessions) {
    const root = join(s.home, s.agent === "claude" ? ".claude/projects" : ".codex/sessions");
    const file = readdirSync(root, { recursive: true }).find((f) => String(f).endsWith(".jsonl") && !String(f).includes("subagents"));
    const bytes = statSync(join(root, String(file))).size;
    for (const w of opts.windows)
      for (const v of opts.variants) {
        const load = readFileSync("/proc/loadavg", "utf8").split(" ")[0];
        const r = w === "chromium" ? await measureChromium(v, s) : await measureDesktop(v, s);
        console.log(`${s.name} (${(bytes / 1e6).toFixed(1)} MB)  ${w.padEnd(8)} ${v.name.padEnd(7)} ${fmt(r)}  [load ${load}]`);
      }
    rmSync(s.home, { recursive: true, force: true });
  }
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
process.exit(0);
