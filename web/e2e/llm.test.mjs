// End-to-end tests of the LLM-request view and of read_llm_trace on loopback: the real
// executable, a home of our own with request records, curl for the command itself and
// Debian's chromium for the view.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, startApp, tempDir } from "./harness.mjs";

const PROJECT = "-work-llm";
const SESSION = "77777777-7777-4777-8777-777777777777";
const line = (o) => JSON.stringify(o) + "\n";
let n = 0;
const rec = (type, extra) => ({ type, uuid: `llm-${++n}`, sessionId: SESSION, cwd: "/work/llm", ...extra });
const MARKUP = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

function buildHome(home) {
  const dir = path.join(home, ".claude", "projects", PROJECT);
  fs.mkdirSync(path.join(dir, "fake.jsonl"), { recursive: true });
  const file = path.join(dir, SESSION + ".jsonl");
  fs.writeFileSync(
    file,
    line({ type: "api-request-shape", shapeHash: "sh", sessionId: SESSION, shape: { tools: [{ name: "Read" }] } }) +
      line({ type: "api-request-blob", hash: "b1", sessionId: SESSION, message: { role: "user", content: MARKUP } }) +
      line(rec("user", { uuid: "u1", message: { role: "user", content: MARKUP } })) +
      line({ type: "api-request", id: "req-1", sessionId: SESSION, shapeHash: "sh", keep: 0, tail: ["b1"] }) +
      line(
        rec("assistant", {
          parentUuid: "u1",
          requestRef: "req-1",
          message: {
            id: "m1",
            role: "assistant",
            model: "claude-sonnet-4-5",
            content: [{ type: "text", text: "First answer" }],
          },
        }),
      ),
  );
  return file;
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

describe("read_llm_trace on loopback", () => {
  let app, home, file;
  before(async () => {
    home = tempDir("fw-llm-curl-");
    file = buildHome(home);
    process.env.FENNELWICK_TEST_TRACE_PAUSE_MS = "1500";
    try {
      app = await startApp(process.env.FENNELWICK_EXE, home);
    } finally {
      delete process.env.FENNELWICK_TEST_TRACE_PAUSE_MS;
    }
  });
  after(async () => {
    await app?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const call = (args) => {
    const u = new URL(app.url);
    return curl(`${u.origin}/ipc/read_llm_trace`, u.searchParams.get("token"), args);
  };

  test("answers the trace of a session of the home", () => {
    const r = call({ agent: "claude", path: file });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.deepEqual(Object.keys(r.body), ["calls", "evidence", "events"]);
    assert.equal(r.body.calls.length, 1);
    assert.equal(r.body.calls[0].id, "req-1");
    assert.equal(r.body.calls[0].response.text, "First answer");
    assert.ok(r.body.evidence.some((e) => e.text === MARKUP));
  });

  test("refuses a directory named like a session", () => {
    const r = call({ agent: "claude", path: path.join(path.dirname(file), "fake.jsonl") });
    assert.notEqual(r.status, 200);
    assert.equal(r.body, "Expected a session history file");
  });

  test("a line appended during the read fails it", async () => {
    // curl blocks this process, so another one appends while the read pauses: once the
    // server holds the session open, which it does from before its first look at the file
    // until after the check, however late a loaded machine lets the read start.
    const extra = path.join(home, "late.jsonl");
    fs.writeFileSync(extra, line(rec("user", { message: { role: "user", content: "late" } })));
    const wait =
      'i=0; until ls -l "/proc/$2/fd" 2>/dev/null | grep -qF -- "$1"; do ' +
      'i=$((i+1)); [ "$i" -gt 1000 ] && break; sleep 0.01; done; cat "$0" >> "$1"';
    const appender = spawn("sh", ["-c", wait, extra, fs.realpathSync(file), String(app.pid)]);
    const done = new Promise((resolve) => appender.once("exit", resolve));
    const r = call({ agent: "claude", path: file });
    await done;
    assert.equal(r.body, "Session history changed while reading LLM requests");
  });
});

describe("LLM-request view", () => {
  let session, page, ipc, file;
  const transcript = `.transcript[data-path$="/${SESSION}.jsonl"]`;
  before(async () => {
    const home = tempDir("fw-llm-home-");
    file = buildHome(home);
    session = await launch(home);
    ({ page, ipc } = session);
    await page.click(`.project-main[data-dir="${PROJECT}"]`);
    await page.click(`.session[data-path$="/${SESSION}.jsonl"] button`);
    await page.locator(`${transcript} .msg`, { hasText: "First answer" }).first().waitFor();
  });
  after(async () => {
    await session?.close();
  });

  test("shows the calls with their gaps and evidence, markup as text", async () => {
    await page.click(`${transcript} .llm-toggle`);
    const call = page.locator(`${transcript} .llm-call[data-call="req-1"]`);
    await call.waitFor();
    const reads = ipc.filter((c) => c.command === "read_llm_trace");
    assert.ok(reads.length >= 1);
    assert.deepEqual(Object.keys(reads[0].args).sort(), ["agent", "path"]);
    await call.locator(".llm-call-head").click();
    const texts = call.locator(".llm-text");
    await texts.first().waitFor();
    assert.ok((await call.locator(".llm-gaps li").count()) >= 1);
    // The reader's gaps and labels read in the page's language (English here).
    const shown = (await call.locator(".llm-gaps, .llm-evidence-head").allInnerTexts()).join("\n");
    assert.doesNotMatch(shown, /[\u4e00-\u9fff]/, shown);
    const all = await texts.allTextContents();
    assert.ok(all.includes(MARKUP), all.join("|"));
    assert.equal(await call.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("an appended exchange shows a new call", async () => {
    fs.appendFileSync(
      file,
      line(rec("user", { uuid: "u2", parentUuid: "llm-5", message: { role: "user", content: "More please" } })) +
        line(
          rec("assistant", {
            parentUuid: "u2",
            requestRef: "req-2",
            message: {
              id: "m2",
              role: "assistant",
              model: "claude-sonnet-4-5",
              content: [{ type: "text", text: "Second answer" }],
            },
          }),
        ),
    );
    await page.locator(`${transcript} .llm-call[data-call="req-2"]`).waitFor({ timeout: 15_000 });
  });
});
