// End-to-end checks of read_llm_trace for Codex on loopback: the real executable over a
// home of our own with a compressed rollout and a trace bundle whose payloads are packed
// in a zstd shard, asked for with curl, by the rollout's path and by its thread identity.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, tempDir } from "./harness.mjs";

const THREAD = "22222222-2222-4222-8222-222222222222";
const line = (o) => JSON.stringify(o) + "\n";

function entry(id, value) {
  const idBytes = Buffer.from(id);
  const data = Buffer.from(JSON.stringify(value));
  const head = Buffer.alloc(10);
  head.writeUInt16LE(idBytes.length, 0);
  head.writeBigUInt64LE(BigInt(data.length), 2);
  return Buffer.concat([head, idBytes, data]);
}

function buildHome(home) {
  const dir = path.join(home, ".codex", "sessions", "2025", "02", "03");
  fs.mkdirSync(dir, { recursive: true });
  const plain = path.join(dir, `rollout-2025-02-03T10-00-00-${THREAD}.jsonl`);
  fs.writeFileSync(
    plain,
    line({ type: "session_meta", payload: { id: THREAD, cwd: "/work", base_instructions: { text: "Base." } } }) +
      line({ type: "turn_context", payload: { turn_id: "u1", model: "gpt-5", cwd: "/work" } }) +
      line({
        type: "response_item",
        payload: { type: "message", role: "user", turn_id: "u1", content: [{ type: "input_text", text: "Hi" }] },
      }) +
      line({
        type: "response_item",
        payload: {
          type: "message",
          role: "assistant",
          id: "msg-1",
          response_id: "resp-1",
          turn_id: "u1",
          content: [{ type: "output_text", text: "Hello there" }],
        },
      }),
  );
  execFileSync("zstd", ["-q", "--rm", plain]);
  const bundle = path.join(home, ".codex", "fennelwick", "request-traces", `trace-1-${THREAD}`);
  fs.mkdirSync(path.join(bundle, "payloads"), { recursive: true });
  fs.writeFileSync(path.join(bundle, "manifest.json"), JSON.stringify({ schema_version: 3, rollout_id: "R" }));
  const packed = Buffer.concat([
    entry("q", { model: "gpt-5", tools: [{ type: "function", name: "shell" }], input: [] }),
    entry("a", {
      output_items: [
        { type: "message", role: "assistant", id: "msg-1", content: [{ type: "output_text", text: "Hello there" }] },
      ],
    }),
  ]);
  const raw = path.join(bundle, "payloads", "000000");
  fs.writeFileSync(raw, packed);
  execFileSync("zstd", ["-q", "--rm", raw]);
  const ev = (payload, extra = {}) => ({ thread_id: THREAD, rollout_id: "R", codex_turn_id: "u1", payload, ...extra });
  fs.writeFileSync(
    path.join(bundle, "trace.jsonl"),
    line(
      ev(
        {
          type: "inference_started",
          inference_call_id: "inf-1",
          model: "gpt-5",
          request_payload: { shard: 0, raw_payload_id: "q" },
        },
        { wall_time_unix_ms: 1738576800000, seq: 1 },
      ),
    ) +
      line(
        ev({
          type: "inference_completed",
          inference_call_id: "inf-1",
          response_id: "resp-1",
          response_payload: { shard: 0, raw_payload_id: "a" },
        }),
      ),
  );
  return plain + ".zst";
}

function curl(url, token, body) {
  const out = execFileSync("curl", [
    "-s",
    "-w",
    "\n%{http_code}",
    "-H",
    `Authorization: Bearer ${token}`,
    "-H",
    "Content-Type: application/json",
    "--data-binary",
    JSON.stringify(body),
    url,
  ]).toString();
  const cut = out.lastIndexOf("\n");
  return { status: Number(out.slice(cut + 1)), body: JSON.parse(out.slice(0, cut)) };
}

describe("read_llm_trace of Codex threads on loopback", () => {
  let app, home, file;
  before(async () => {
    home = tempDir("fw-llm-codex-");
    file = buildHome(home);
    app = await startApp(process.env.FENNELWICK_EXE, home);
  });
  after(async () => {
    await app?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const call = (args) => {
    const u = new URL(app.url);
    return curl(`${u.origin}/ipc/read_llm_trace`, u.searchParams.get("token"), args);
  };

  test("a compressed rollout joins its recorded call", () => {
    const r = call({ agent: "codex", path: file });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(r.body.calls.length, 1);
    const c = r.body.calls[0];
    assert.equal(c.id, "inf-1");
    assert.equal(c.response.text, "Hello there");
    assert.deepEqual(c.anchorIds, ["msg-1"]);
    assert.equal(c.previousToolsCallId, "inf-1");
    assert.ok(r.body.events.some((e) => e.kind === "background" && e.initial));
  });

  test("a thread identity reads the recordings alone, an unknown one is empty", () => {
    const r = call({ agent: "codex", path: `codex://${THREAD}` });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(
      r.body.calls.map((c) => c.id),
      ["inf-1"],
    );
    assert.deepEqual(r.body.events, []);
    const none = call({ agent: "codex", path: "codex://33333333-3333-4333-8333-333333333333" });
    assert.deepEqual(none.body, { calls: [], evidence: [], events: [] });
  });
});
