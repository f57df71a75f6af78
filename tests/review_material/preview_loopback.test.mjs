// review_selection_preview through the loopback front end, as a new user's page would call
// it: the application is started on loopback against a copy of a fixture home, the session
// is read for its watch digest, and previews are asked for with and without statistics and
// background; after the session file changes, the same digest answers "REVIEW_STALE".
//   node preview_loopback.test.mjs <fennelwick> <fixture home>
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, cpSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import http from "node:http";
import assert from "node:assert/strict";

const [appBin, fixtureHome] = process.argv.slice(2);
const tmp = mkdtempSync(join(tmpdir(), "fennelwick-preview-"));
const home = join(tmp, "home");
cpSync(fixtureHome, home, { recursive: true });
const session = join(home, ".claude", "projects", "p", "golden.jsonl");

const env = { ...process.env };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
delete env.CLAUDE_CONFIG_DIR;
delete env.OTEL_LOG_RAW_API_BODIES;
const child = spawn(appBin, [], {
  env: {
    ...env,
    HOME: home,
    FENNELWICK_TEST_HOME: home,
    FENNELWICK_DATA_DIR: join(tmp, "data"),
    FENNELWICK_API_PORT: "0",
    XDG_CONFIG_HOME: join(tmp, "config"),
    FENNELWICK_PRICING_MODELS_API: "https://127.0.0.1:9",
    FENNELWICK_PRICING_CATALOG: "https://127.0.0.1:9",
    FENNELWICK_LISTEN: "127.0.0.1:0",
  },
  stdio: ["ignore", "pipe", "pipe"],
});
let stdout = "";
let stderr = "";
child.stdout.on("data", (d) => (stdout += d));
child.stderr.on("data", (d) => (stderr += d));

function finish(code) {
  child.kill("SIGTERM");
  rmSync(tmp, { recursive: true, force: true });
  process.exit(code);
}

const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("no URL printed: " + stderr)), 20000);
  child.stdout.on("data", () => {
    const nl = stdout.indexOf("\n");
    if (nl >= 0) {
      clearTimeout(timer);
      resolve(stdout.slice(0, nl));
    }
  });
}).catch((e) => {
  console.log("not ok - " + e.message);
  finish(1);
});
const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/.exec(url);
assert.ok(match, url);
const port = Number(match[1]);
const token = match[2];

function call(command, args) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(args);
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: `/ipc/${command}`,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      },
      (res) => {
        let data = "";
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(data) }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err && err.stack ? err.stack : err}`);
  }
}

try {
  const read = await call("read_session", { agent: "claude", path: session });
  assert.equal(read.status, 200, JSON.stringify(read.body));
  const messages = read.body.messages;
  const watchDigest = read.body.watchDigest;
  assert.equal(watchDigest.length, 32);
  const all = messages.map((_, i) => i);
  const base = {
    agent: "claude",
    path: session,
    watchDigest,
    selectedIndices: all.slice(0, -1),
    contextIndices: [all.length - 1],
    turnStarts: [],
  };

  await check("the four counters alone", async () => {
    const r = await call("review_selection_preview", base);
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(Object.keys(r.body), ["inputTokens", "materialLimit", "segmentCount", "omittedBlocks"]);
    assert.equal(r.body.materialLimit, 200000);
    assert.equal(r.body.segmentCount, 1);
    assert.ok(r.body.inputTokens > 0);
  });

  await check("statistics and background when asked for", async () => {
    const r = await call("review_selection_preview", { ...base, includeStatistics: true, includeBackground: true });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.segmentDetails.length, 1);
    const d = r.body.segmentDetails[0];
    assert.equal(d.number, 1);
    assert.equal(d.firstMessage, 0);
    assert.ok(Array.isArray(d.statistics.tools));
    assert.ok(Array.isArray(r.body.background));
    for (const item of r.body.background) {
      assert.deepEqual(Object.keys(item), ["kind", "label", "text", "delta"]);
      assert.ok(["tools", "skillCatalog", "instruction", "environment"].includes(item.kind));
    }
  });

  await check("a missing turnStarts is refused; bad selections answer their codes", async () => {
    const { turnStarts, ...without } = base;
    assert.notEqual((await call("review_selection_preview", without)).status, 200);
    const empty = await call("review_selection_preview", { ...base, selectedIndices: [] });
    assert.equal(empty.body, "REVIEW_INVALID_SELECTION");
    const repeated = await call("review_selection_preview", { ...base, contextIndices: [0] });
    assert.equal(repeated.body, "REVIEW_INVALID_SELECTION");
    const many = Array.from({ length: 20001 }, (_, i) => i);
    const large = await call("review_selection_preview", { ...base, selectedIndices: many, contextIndices: [] });
    assert.equal(large.body, "REVIEW_TOO_LARGE");
  });

  await check("a changed session answers REVIEW_STALE", async () => {
    appendFileSync(
      session,
      JSON.stringify({ type: "user", uuid: "late", sessionId: "s1", message: { role: "user", content: "later" } }) + "\n",
    );
    const r = await call("review_selection_preview", base);
    assert.equal(r.body, "REVIEW_STALE");
  });
} catch (err) {
  failed++;
  console.log(`not ok - setup\n${err && err.stack ? err.stack : err}`);
}
finish(failed === 0 ? 0 : 1);
