// End-to-end tests of the live tail and the sub-agent panel: the real
// executable, its loopback front end, a home of our own whose session file the
// test changes while the page shows it, and Debian's chromium.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");

const PROJECT = "-work-live";
const SESSION = "55555555-5555-4555-8555-555555555555";
const GONE_NOTICE = "The session's source no longer exists; what you are reading is kept. Refresh the project list.";

const line = (o) => JSON.stringify(o) + "\n";
let n = 0;
const base = (type, extra) => ({
  type,
  uuid: `live-${++n}`,
  timestamp: `2026-02-01T10:00:${String(n).padStart(2, "0")}Z`,
  sessionId: SESSION,
  isSidechain: false,
  cwd: "/work/live",
  ...extra,
});
const prompt = (text) => line(base("user", { message: { role: "user", content: text } }));
const reply = (content) =>
  line(
    base("assistant", { message: { role: "assistant", model: "claude-sonnet-4-5", content, stop_reason: "end_turn" } }),
  );

function buildHome(home) {
  const dir = path.join(home, ".claude", "projects", PROJECT);
  fs.mkdirSync(path.join(dir, SESSION, "subagents"), { recursive: true });
  const file = path.join(dir, SESSION + ".jsonl");
  fs.writeFileSync(
    file,
    prompt("Please run the tests.") +
      reply([
        { type: "tool_use", id: "toolu_task", name: "Task", input: { description: "Run tests", prompt: "npm test" } },
      ]) +
      line(
        base("user", {
          message: {
            role: "user",
            content: [{ type: "tool_result", tool_use_id: "toolu_task", content: "All green." }],
          },
          toolUseResult: { status: "completed", agentId: "sub1" },
        }),
      ) +
      reply([{ type: "text", text: "The tests pass." }]),
  );
  fs.writeFileSync(
    path.join(dir, SESSION, "subagents", "agent-sub1.jsonl"),
    line({ ...base("user", { message: { role: "user", content: "npm test" } }), isSidechain: true, agentId: "sub1" }) +
      line({
        ...base("assistant", {
          message: {
            role: "assistant",
            model: "claude-haiku-4-5",
            content: [{ type: "text", text: "Sub-agent ran 12 tests." }],
          },
        }),
        isSidechain: true,
        agentId: "sub1",
      }),
  );
  return file;
}

let session, file, page, ipc, pageErrors;
const transcript = `.transcript[data-path$="/${SESSION}.jsonl"]`;
const calls = (command) => ipc.filter((c) => c.command === command);

async function waitForText(text, timeout = 15_000) {
  await page.locator(`${transcript} .msg`, { hasText: text }).first().waitFor({ timeout });
}

before(async () => {
  const home = tempDir("fw-live-home-");
  file = buildHome(home);
  session = await launch(home);
  ({ page, ipc, pageErrors } = session);
  await page.click(`.project-main[data-dir="${PROJECT}"]`);
  await page.click(`.session[data-path$="/${SESSION}.jsonl"] button`);
  await waitForText("The tests pass.");
});

after(async () => {
  await session?.close();
});

describe("live tail", () => {
  test("watches the shown session with what the page holds", async () => {
    for (let i = 0; i < 100 && calls("watch_session").length === 0; i++) await page.waitForTimeout(50);
    const watch = calls("watch_session").at(-1);
    assert.ok(watch, "no watch_session call");
    assert.equal(watch.args.agent, "claude");
    assert.ok(watch.args.path.endsWith(`/${SESSION}.jsonl`));
    // The count the reader shows: every message, also those drawn inside another.
    const shown = await page.locator(`${transcript} .transcript-actions .count`).textContent();
    assert.equal(watch.args.knownCount, Number(shown.match(/\d+/)[0]));
    assert.equal(watch.args.knownDigest.length, 32);
  });

  test("opens the sub-agent's transcript in its panel", async () => {
    await page.locator(`${transcript} .child-link[data-child="sub1"]`).click();
    const panel = page.locator(`${transcript} .subagent-panel[data-child="sub1"]`);
    await panel.locator(".msg", { hasText: "Sub-agent ran 12 tests." }).waitFor();
    const read = calls("read_child_session").at(-1);
    assert.deepEqual(Object.keys(read.args).sort(), ["agent", "childThreadId", "parentPath"]);
    assert.equal(read.args.childThreadId, "sub1");
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, "subagent-panel.png") });
    await panel.locator('button[aria-label="Close the sub-agent panel"]').click();
    await panel.waitFor({ state: "detached" });
  });

  test("shows appended lines without reading the session again", async () => {
    const reads = calls("read_session").length;
    const row = page.locator(`.session[data-path$="/${SESSION}.jsonl"] .session-meta`);
    const rowBefore = await row.textContent();
    fs.appendFileSync(file, prompt("First appended prompt."));
    await waitForText("First appended prompt.");
    // A burst of lines, the last one written in two halves.
    const last = prompt("Last of the burst.");
    fs.appendFileSync(file, reply([{ type: "text", text: "Appended reply." }]) + last.slice(0, 20));
    await waitForText("Appended reply.");
    fs.appendFileSync(file, last.slice(20));
    await waitForText("Last of the burst.");
    assert.equal(calls("read_session").length, reads);
    // The sidebar row follows: its figures are asked for again once the appends settle.
    await page.waitForFunction(
      ([sel, before]) => document.querySelector(sel)?.textContent !== before,
      [`.session[data-path$="/${SESSION}.jsonl"] .session-meta`, rowBefore],
      { timeout: 10_000 },
    );
    assert.notEqual(await row.textContent(), rowBefore);
  });

  test("reads the session again after it was rewritten", async () => {
    const reads = calls("read_session").length;
    fs.writeFileSync(
      file + ".tmp",
      prompt("A rewritten beginning.") + reply([{ type: "text", text: "Rewritten answer." }]),
    );
    fs.renameSync(file + ".tmp", file);
    await waitForText("Rewritten answer.");
    assert.ok(calls("read_session").length > reads);
    assert.equal(await page.locator(`${transcript} .msg`, { hasText: "The tests pass." }).count(), 0);
  });

  test("keeps the content and says so when the session file disappears", async () => {
    const watches = calls("watch_session").length;
    const unwatches = calls("unwatch_session").length;
    fs.rmSync(file);
    const notice = page.locator(`${transcript} .gone-notice`, { hasText: GONE_NOTICE });
    await notice.waitFor({ timeout: 15_000 });
    assert.equal(await page.locator(`${transcript} .msg`, { hasText: "Rewritten answer." }).count(), 1);
    await page.waitForTimeout(300);
    // Live tailing stopped for it: the watch was dropped and not renewed.
    assert.ok(calls("unwatch_session").length > unwatches);
    assert.equal(calls("watch_session").length, watches);
    // The notice stays with the tab, past the life of a passing message.
    await page.waitForTimeout(4500);
    assert.equal(await notice.count(), 1);
    assert.equal(await page.locator(`.tab.gone`).count(), 1);
    // Its Reload asks again; the session is still gone, so the notice stays
    // and the failure is shown beside it.
    const reads = calls("read_session").length;
    await notice.locator("button", { hasText: "Reload" }).click();
    await page.locator(`${transcript} .error-line`).waitFor();
    assert.equal(calls("read_session").length, reads + 1);
    assert.equal(await notice.count(), 1);
    assert.equal(await page.locator(`${transcript} .msg`, { hasText: "Rewritten answer." }).count(), 1);
    await page.screenshot({ path: path.join(SHOTS, "session-gone.png") });
  });

  test("raised no page errors", () => {
    assert.deepEqual(pageErrors, []);
  });
});
