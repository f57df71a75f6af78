// The review service through the loopback front end, as a new user meets it: the
// application starts the real evidence stand-in on a free port with a fresh data folder,
// a session of the fixture home is captured, previewed and reviewed with a channel, and
// the review is found again. Then the stand-in's fault switches (which only a test passes,
// on the stand-in's own command line) against applications that find it already running.
//   node review_service.test.mjs <fennelwick> <resources dir> <fixtures dir>
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, existsSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { freePort } from "../../web/e2e/harness.mjs";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import net from "node:net";
import http from "node:http";
import assert from "node:assert/strict";

const [appBin, resources, fixtures] = process.argv.slice(2);
const tmp = mkdtempSync(join(tmpdir(), "fennelwick-review-e2e-"));
const children = new Set();
let passed = 0;
let failed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).replaceAll("\n", "\n  ")}`);
  }
}


const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function track(child) {
  children.add(child);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return exited;
}

// A Claude home of its own for each application, copied from the fixtures.
function claudeHome(name) {
  const dir = join(tmp, name, "claude");
  cpSync(join(fixtures, "claude", "home"), dir, { recursive: true });
  return dir;
}

function request(port, { method = "GET", path = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path, headers }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A Codex session with a recorded background (instructions, environment), whose
// material carries trace references.
const CODEX_ROLLOUT = ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-11111111-1111-4111-8111-111111111111.jsonl";

async function startApp(name, apiPort, dataDir) {
  const claude = claudeHome(name);
  cpSync(join(fixtures, "review_material", "codex_home", ".codex"), join(tmp, name, ".codex"), { recursive: true });
  const env = { ...process.env };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "CODEX_HOME"]) delete env[k];
  Object.assign(env, {
    HOME: join(tmp, name),
    FENNELWICK_TEST_HOME: join(tmp, name),
    CLAUDE_CONFIG_DIR: claude,
    FENNELWICK_DATA_DIR: dataDir,
    FENNELWICK_API_PORT: String(apiPort),
    FENNELWICK_LISTEN: "127.0.0.1:0",
    FENNELWICK_PRICING_MODELS_API: "https://127.0.0.1:9",
    FENNELWICK_PRICING_CATALOG: "https://127.0.0.1:9",
  });
  const child = spawn(appBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const exited = track(child);
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL line: " + stderr)), 20000);
    child.stdout.on("data", (d) => {
      stdout += d;
      const nl = stdout.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(stdout.slice(0, nl));
      }
    });
    exited.then((r) => reject(new Error(`exited early (${r.code}): ${stderr}`)));
  });
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/.exec(url);
  assert.ok(m, url);
  const port = Number(m[1]);
  const auth = { Authorization: `Bearer ${m[2]}` };

  // The event stream carries channel messages; the page waits for its first message.
  const messages = [];
  let hello;
  const helloSeen = new Promise((r) => (hello = r));
  const events = http.get({ host: "127.0.0.1", port, path: "/events", headers: auth }, (res) => {
    let buf = "";
    res.setEncoding("utf8");
    res.on("data", (d) => {
      buf += d;
      let at;
      while ((at = buf.indexOf("\n\n")) >= 0) {
        const block = buf.slice(0, at);
        buf = buf.slice(at + 2);
        for (const line of block.split("\n")) {
          if (!line.startsWith("data: ")) continue;
          const msg = JSON.parse(line.slice(6));
          if (msg.kind === "hello") hello();
          else messages.push(msg);
        }
      }
    });
  });
  events.on("error", () => {});
  await helloSeen;

  const call = async (command, args = {}) => {
    const r = await request(port, {
      method: "POST",
      path: `/ipc/${command}`,
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    if (r.status === 200) return { ok: true, value: r.body.length === 0 ? null : JSON.parse(r.body) };
    // A failure's body is the error as a JSON string, as the page reads it.
    let error = r.body;
    try {
      const parsed = JSON.parse(r.body);
      if (typeof parsed === "string") error = parsed;
    } catch {}
    return { ok: false, error };
  };
  const stop = async () => {
    events.destroy();
    if (child.exitCode !== null) return;
    child.kill("SIGTERM");
    const t = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(t);
  };
  const kill = async () => {
    events.destroy();
    if (child.exitCode !== null) return;
    child.kill("SIGKILL");
    await exited;
  };
  return {
    call,
    stop,
    kill,
    messages,
    claude,
    session: join(claude, "projects", "-Users-ann-proj", "sess-main.jsonl"),
    codexSession: join(tmp, name, CODEX_ROLLOUT),
  };
}

// The stand-in started by hand, with fault switches, on `port` and `dataDir`.
async function startStandIn(port, dataDir, switches) {
  const child = spawn(join(resources, "review-runtime", "bin", "java"),
    ["-jar", join(resources, "fennelwick-evidence.jar"), ...switches],
    { env: { FENNELWICK_DATA_DIR: dataDir, FENNELWICK_API_PORT: String(port) }, stdio: "ignore" });
  const exited = track(child);
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (up) return { stop: async () => { child.kill("SIGTERM"); await exited; } };
    await sleep(100);
  }
  throw new Error("the stand-in did not open its port");
}

const portOpen = (port) =>
  new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
    s.on("error", () => resolve(false));
  });

// Until the status route answers READY (200), at most 30 s.
async function waitReady(port) {
  for (let i = 0; i < 300; i++) {
    const r = await request(port, { path: "/v1/runtime/status" }).catch(() => null);
    if (r?.status === 200) return;
    await sleep(100);
  }
  throw new Error("the stand-in never became ready");
}

// Processes whose environment names this data folder: the stand-ins started for it.
function standInsOf(dataDir) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(`FENNELWICK_DATA_DIR=${dataDir}`)) found.push(Number(pid));
    } catch {}
  }
  return found;
}

async function captureOf(app, agent = "claude") {
  const path = agent === "claude" ? app.session : app.codexSession;
  const read = await app.call("read_session", { agent, path });
  assert.ok(read.ok, read.error);
  const selectedIndices = read.value.messages.map((_, i) => i);
  return app.call("capture_review_evidence", {
    agent,
    path,
    watchDigest: read.value.watchDigest,
    selectedIndices,
    contextIndices: [],
    turnStarts: [0],
    historyScope: { title: "Fix the login bug", firstRound: 1, lastRound: 1 },
  });
}

async function main() {
  const apiPort = await freePort();
  const app = await startApp("main", apiPort, join(tmp, "data"));
  let captureId;
  let requestId;

  await check("the application starts the stand-in and reads the model configuration", async () => {
    const config = await app.call("get_review_model_config");
    assert.ok(config.ok, config.error);
    assert.deepEqual(Object.keys(config.value), ["baseUrl", "modelId", "hasKey", "version"]);
    assert.equal(config.value.version, 0);
    const log = readFileSync(join(tmp, "data", "evidence", "desktop-diagnostics.log"), "utf8");
    assert.match(log, /DESKTOP_RUNTIME_LAUNCH/);
    assert.match(log, /DESKTOP_RUNTIME_READY/);
  });

  await check("capture and preview", async () => {
    const receipt = await captureOf(app);
    assert.ok(receipt.ok, receipt.error);
    assert.deepEqual(Object.keys(receipt.value), ["captureId", "tokenCount", "missingLocations"]);
    assert.match(receipt.value.captureId, /^[0-9a-f]{64}$/);
    captureId = receipt.value.captureId;
    const preview = await app.call("review_preview", { captureId });
    assert.ok(preview.ok, preview.error);
    assert.match(preview.value.promptVersion, /^execution-2-/);
  });

  await check("review_start streams updates in order over the channel, then the review", async () => {
    requestId = randomUUID();
    const review = await app.call("review_start", {
      captureId,
      modelVersion: 0,
      promptVersion: "execution-2-task",
      requestId: requestId.toUpperCase(),
      onAssessment: { __channel__: 41 },
    });
    assert.ok(review.ok, review.error);
    assert.equal(review.value.requestId, requestId);
    assert.match(review.value.promptVersion, /^execution-/);
    const updates = app.messages.filter((m) => m.kind === "channel" && m.channel === 41).map((m) => m.payload);
    assert.ok(updates.length >= 2, JSON.stringify(updates));
    // Extractions count up; each is followed by its segment's assessments.
    const extractions = updates.filter((u) => "total" in u);
    assert.ok(extractions.length >= 1);
    extractions.forEach((e, i) => assert.equal(e.completed, i + 1));
    assert.ok("total" in updates[0], JSON.stringify(updates[0]));
    for (const u of updates) if (!("total" in u)) assert.deepEqual(Object.keys(u), ["dimension", "rating", "comment", "evidenceIds"]);
  });

  await check("the review is found on the history, in detail and with its session", async () => {
    const history = await app.call("review_history", { agent: "claude", sessionPath: app.session, limit: 20 });
    assert.ok(history.ok, history.error);
    assert.ok(history.value.some((r) => r.requestId === requestId), JSON.stringify(history.value));
    const detail = await app.call("review_detail", { id: `{${requestId.toUpperCase()}}` });
    assert.ok(detail.ok, detail.error);
    assert.equal(detail.value.requestId, requestId);
    const progress = await app.call("review_progress", { requestId });
    assert.ok(progress.ok, progress.error);
    const meta = await app.call("review_history_metadata", { agent: "claude", paths: [app.session] });
    assert.ok(meta.ok, meta.error);
    assert.equal(meta.value.length, 1);
    assert.equal(meta.value[0].path, app.session);
    assert.equal(meta.value[0].project, "proj");
  });

  await check("a trace reference travels through the stand-in, and the opening background is the session's", async () => {
    const receipt = await captureOf(app, "codex");
    assert.ok(receipt.ok, receipt.error);
    const codexCapture = receipt.value.captureId;
    const preview = await app.call("review_preview", { captureId: codexCapture });
    assert.ok(preview.ok, preview.error);
    const review = await app.call("review_start", {
      captureId: codexCapture, modelVersion: 0, promptVersion: "execution-2-task", requestId: randomUUID(),
      onAssessment: { __channel__: 42 },
    });
    assert.ok(review.ok, review.error);
    // The stand-in verified the trace text that the application re-read, and names
    // the reference with its place in the rollout in its progress.
    const evidence = app.messages
      .filter((m) => m.kind === "channel" && m.channel === 42 && "total" in m.payload)
      .flatMap((m) => m.payload.evidence ?? []);
    const trace = evidence.find((e) => e.id.startsWith("H"));
    assert.ok(trace, JSON.stringify(evidence));
    assert.equal(trace.tracePath, app.codexSession);
    assert.equal(typeof trace.traceLine, "number");
    const background = await app.call("review_background", {
      captureId: codexCapture, totalSegments: preview.value.segmentCount,
    });
    assert.ok(background.ok, background.error);
    assert.deepEqual(
      background.value.find((b) => b.label === "baseInstructions"),
      { kind: "instruction", label: "baseInstructions", text: "You are a coding agent.", delta: false },
    );
    assert.ok(background.value.some((b) => b.kind === "environment" && b.label === "approval_policy" && b.text === "never"),
      JSON.stringify(background.value));
  });

  await check("a benchmark is saved, listed, and its manual review saved and read back", async () => {
    const side = { reviewId: requestId, sessionPath: app.session, promptVersion: "execution-2-task", modelVersion: 0 };
    const comparison = {
      id: randomUUID(), baseline: side, candidate: side, modelVersion: 0, promptVersion: "execution-2-task", metricsVersion: 1,
    };
    const saved = await app.call("save_benchmark_comparison", { comparison });
    assert.ok(saved.ok, saved.error);
    assert.deepEqual(saved.value.comparison, comparison);
    const list = await app.call("benchmark_history", {});
    assert.ok(list.ok, list.error);
    assert.ok(list.value.some((r) => r.id === saved.value.id), JSON.stringify(list.value));
    const manual = { judgments: [{ dimension: "errors", verdict: "same" }], comparability: "comparable", taskPairs: [] };
    const put = await app.call("benchmark_review", { id: saved.value.id, review: manual });
    assert.ok(put.ok, put.error);
    const back = await app.call("benchmark_review", { id: saved.value.id.toUpperCase() });
    assert.ok(back.ok, back.error);
    assert.deepEqual(back.value, manual);
  });

  await check("a session changed after the capture is stale", async () => {
    const text = readFileSync(app.session, "utf8").replace("Fix the login bug", "FIX the login bug");
    writeFileSync(app.session, text);
    const r = await app.call("review_start", {
      captureId, modelVersion: 0, promptVersion: "execution-2-task", requestId: randomUUID(),
    });
    assert.deepEqual(r, { ok: false, error: "REVIEW_STALE" });
  });

  await check("leaving the application stops the stand-in it started", async () => {
    await app.stop();
    const log = readFileSync(join(tmp, "data", "evidence", "desktop-diagnostics.log"), "utf8");
    assert.match(log, /DESKTOP_RUNTIME_EXITED/);
    const up = await new Promise((resolve) => {
      const s = net.connect(apiPort, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    assert.equal(up, false);
  });

  const faults = [
    ["an upper-case receipt", ["--uppercase-receipt"], "capture", "REVIEW_IMPORT_FAILED"],
    ["a blank stream line", ["--stream-fault=blank"], "start", "REVIEW_RUNTIME_UNAVAILABLE"],
    ["a stream of the wrong type", ["--stream-fault=type"], "start", "REVIEW_RUNTIME_UNAVAILABLE"],
    ["a byte after the final frame", ["--stream-fault=trailing"], "start", "REVIEW_RUNTIME_UNAVAILABLE"],
    ["an error frame", ["--stream-fault=error"], "start", "REVIEW_MODEL_SERVICE_ERROR"],
    ["a stream route it does not know", ["--route-status=/api/reviews/stream=405"], "start", "REVIEW_SERVICE_UPGRADE_REQUIRED"],
    ["a bad proof", ["--bad-proof"], "config", "REVIEW_RUNTIME_PORT_IN_USE"],
  ];
  for (const [what, switches, step, code] of faults) {
    await check(`the stand-in with ${what}: ${code}`, async () => {
      const port = await freePort();
      const data = join(tmp, `fault-${passed + failed}`, "data");
      const standIn = await startStandIn(port, data, switches);
      const faulty = await startApp(`fault-app-${passed + failed}`, port, data);
      try {
        if (step === "config") {
          assert.deepEqual(await faulty.call("get_review_model_config"), { ok: false, error: code });
          return;
        }
        const receipt = await captureOf(faulty);
        if (step === "capture") {
          assert.deepEqual(receipt, { ok: false, error: code });
          return;
        }
        assert.ok(receipt.ok, receipt.error);
        const r = await faulty.call("review_start", {
          captureId: receipt.value.captureId, modelVersion: 0, promptVersion: "execution-2-task",
          requestId: randomUUID(), onAssessment: { __channel__: 3 },
        });
        assert.deepEqual(r, { ok: false, error: code });
        const log = readFileSync(join(data, "evidence", "desktop-diagnostics.log"), "utf8");
        assert.match(log, /DESKTOP_RUNTIME_REUSED/);
        assert.equal(/DESKTOP_RUNTIME_LAUNCH/.test(log), false);
        if (code === "REVIEW_RUNTIME_UNAVAILABLE") assert.match(log, /DESKTOP_RUNTIME_TRANSPORT_FAILED/);
      } finally {
        await faulty.stop();
        await standIn.stop();
      }
    });
  }

  await check("a failed and a cancelled review keep their state for the progress route", async () => {
    const port = await freePort();
    const data = join(tmp, "ended", "data");
    const standIn = await startStandIn(port, data, ["--stream-fault=error"]);
    const app2 = await startApp("ended-app", port, data);
    try {
      const receipt = await captureOf(app2);
      assert.ok(receipt.ok, receipt.error);
      const failedId = randomUUID();
      const r = await app2.call("review_start", {
        captureId: receipt.value.captureId, modelVersion: 0, promptVersion: "execution-2-task", requestId: failedId,
      });
      assert.deepEqual(r, { ok: false, error: "REVIEW_MODEL_SERVICE_ERROR" });
      const progress = await app2.call("review_progress", { requestId: failedId });
      assert.ok(progress.ok, progress.error);
      assert.equal(progress.value.state, "FAILED");
      assert.equal(progress.value.failureCode, "REVIEW_MODEL_SERVICE_ERROR");
    } finally {
      await app2.stop();
      await standIn.stop();
    }

    const stallPort = await freePort();
    const stallData = join(tmp, "stalled", "data");
    const stalled = await startStandIn(stallPort, stallData, ["--stream-fault=stall"]);
    const app3 = await startApp("stalled-app", stallPort, stallData);
    try {
      const receipt = await captureOf(app3);
      assert.ok(receipt.ok, receipt.error);
      const cancelledId = randomUUID();
      const running = app3.call("review_start", {
        captureId: receipt.value.captureId, modelVersion: 0, promptVersion: "execution-2-task", requestId: cancelledId,
      });
      let seen = null;
      for (let i = 0; i < 300 && !(seen?.extraction?.completed >= 1); i++) {
        const p = await app3.call("review_progress", { requestId: cancelledId });
        if (p.ok) seen = p.value;
        await sleep(100);
      }
      assert.equal(seen?.extraction?.completed, 1, JSON.stringify(seen));
      assert.deepEqual(await app3.call("review_cancel", { requestId: cancelledId }), { ok: true, value: null });
      assert.deepEqual(await running, { ok: false, error: "REVIEW_CANCELLED" });
      const after = await app3.call("review_progress", { requestId: cancelledId });
      assert.ok(after.ok, after.error);
      assert.equal(after.value.state, "CANCELLED");
      assert.equal(after.value.failureCode, "REVIEW_CANCELLED");
    } finally {
      await app3.stop();
      await stalled.stop();
    }
  });

  await check("the single-instance lock outlives a collection: a second stand-in leaves the token alone", async () => {
    const port = await freePort();
    const data = join(tmp, "locked", "data");
    // Ready only once its main has returned and the collector has run.
    const first = await startStandIn(port, data, ["--collect-garbage"]);
    try {
      await waitReady(port);
      const token = join(data, "evidence", "local-api.token");
      const before = { text: readFileSync(token, "utf8"), ino: statSync(token).ino };
      const second = spawn(join(resources, "review-runtime", "bin", "java"),
        ["-jar", join(resources, "fennelwick-evidence.jar")],
        { env: { FENNELWICK_DATA_DIR: data, FENNELWICK_API_PORT: String(port) }, stdio: "ignore" });
      const exited = track(second);
      const timer = setTimeout(() => second.kill("SIGKILL"), 30000);
      const { code } = await exited;
      clearTimeout(timer);
      assert.equal(code, 3);
      assert.deepEqual({ text: readFileSync(token, "utf8"), ino: statSync(token).ino }, before);
      const status = await request(port, { path: "/v1/runtime/status" });
      assert.equal(status.status, 200);
    } finally {
      await first.stop();
    }
  });

  await check("the stand-in of a killed application stops by itself", async () => {
    const port = await freePort();
    const data = join(tmp, "orphan", "data");
    const killed = await startApp("orphan-app", port, data);
    const config = await killed.call("get_review_model_config");
    assert.ok(config.ok, config.error);
    assert.equal(await portOpen(port), true);
    await killed.kill();
    let open = true;
    for (let i = 0; i < 300 && open; i++) {
      await sleep(100);
      open = await portOpen(port);
    }
    for (const pid of standInsOf(data)) process.kill(pid, "SIGKILL");
    assert.equal(open, false);
  });

  await check("reviews disabled by FENNELWICK_API_PORT answer unavailable", async () => {
    const off = await startApp("disabled", "", join(tmp, "data-off"));
    try {
      assert.deepEqual(await off.call("review_history", {}), { ok: false, error: "REVIEW_RUNTIME_UNAVAILABLE" });
      assert.equal(existsSync(join(tmp, "data-off", "evidence")), false);
    } finally {
      await off.stop();
    }
  });
}

try {
  await main();
} catch (e) {
  failed++;
  console.log(`not ok - harness\n  ${e?.stack ?? e}`);
} finally {
  for (const c of children) c.kill("SIGKILL");
  rmSync(tmp, { recursive: true, force: true });
}
console.log(`# passed ${passed}, failed ${failed}`);
process.exit(failed ? 1 : 0);
