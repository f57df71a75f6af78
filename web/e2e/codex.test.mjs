// End-to-end tests of the reader on a Codex home: the agent switch, the two Codex
// listing settings, a thread written in several segments (one of them compressed), a
// thread that only the Codex databases hold, the live tail on both, the sidebar filter
// and a sub-agent thread in its panel. The real executable, a home of our own and
// Debian's chromium; the zstd and sqlite3 commands build the compressed segment and the
// databases.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const GONE_NOTICE = "The session's source no longer exists; what you are reading is kept. Refresh the project list.";
const CWD = "/work/codex-demo";
const MAIN = "019a0000-0000-7000-8000-00000000000a";
const CHILD = "019a0000-0000-7000-8000-00000000000c";
const INTERNAL = "019a0000-0000-7000-8000-00000000000d";
const ARCHIVED = "019a0000-0000-7000-8000-00000000000e";
const DBONLY = "019a0000-0000-7000-8000-00000000000f";

const line = (o) => JSON.stringify(o) + "\n";
const at = (min, sec = 0) => `2026-02-01T10:${String(min).padStart(2, "0")}:${String(sec).padStart(2, "0")}.000Z`;
const rec = (timestamp, type, payload) => line({ timestamp, type, payload });
const meta = (id, timestamp, extra = {}) => rec(timestamp, "session_meta", { id, cwd: CWD, timestamp, ...extra });
const prompt = (timestamp, text) => rec(timestamp, "event_msg", { type: "user_message", message: text });
const reply = (timestamp, text) =>
  rec(timestamp, "event_msg", { type: "agent_message", message: text, phase: "final_answer" });

let home, codex, page, ipc, pageErrors, session, newest, first, dbPath;

function sql(db, statements) {
  execFileSync("sqlite3", [db], { input: statements.join(";\n") + ";\n" });
}

function buildHome(root) {
  codex = path.join(root, ".codex");
  const day = path.join(codex, "sessions", "2026", "02", "01");
  fs.mkdirSync(day, { recursive: true });
  fs.mkdirSync(path.join(codex, "archived_sessions"), { recursive: true });
  const file = (name) => path.join(day, name);

  first = file(`rollout-2026-02-01T10-00-00-${MAIN}.jsonl`);
  fs.writeFileSync(
    first,
    meta(MAIN, at(0)) +
      prompt(at(0, 1), "Alpha first prompt about the parser.") +
      reply(at(0, 2), "First segment answer.") +
      rec(at(0, 3), "event_msg", {
        type: "item_completed",
        item: { type: "SubAgentActivity", id: "act-1", kind: "started", agent_thread_id: CHILD },
      }),
  );
  const middle = file(`rollout-2026-02-01T10-10-00-${MAIN}.jsonl`);
  fs.writeFileSync(
    middle,
    meta(MAIN, at(10)) + prompt(at(10, 1), "Second segment prompt.") + reply(at(10, 2), "Compressed segment answer."),
  );
  execFileSync("zstd", ["-q", "--rm", middle]);
  newest = file(`rollout-2026-02-01T10-20-00-${MAIN}.jsonl`);
  fs.writeFileSync(
    newest,
    meta(MAIN, at(20)) + prompt(at(20, 1), "Third segment prompt.") + reply(at(20, 2), "Newest segment answer."),
  );

  fs.writeFileSync(
    file(`rollout-2026-02-01T10-05-00-${CHILD}.jsonl`),
    meta(CHILD, at(5), { source: { subagent: { thread_spawn: { parent_thread_id: MAIN } } } }) +
      prompt(at(5, 1), "Child task: count the tests.") +
      reply(at(5, 2), "Child finished the work."),
  );
  fs.writeFileSync(
    file(`rollout-2026-02-01T10-06-00-${INTERNAL}.jsonl`),
    meta(INTERNAL, at(6)) + prompt(at(6, 1), "Internal review thread.") + reply(at(6, 2), "Reviewed."),
  );
  fs.writeFileSync(
    path.join(codex, "archived_sessions", `rollout-2026-02-01T10-07-00-${ARCHIVED}.jsonl`),
    meta(ARCHIVED, at(7)) + prompt(at(7, 1), "Archived old work.") + reply(at(7, 2), "Old answer."),
  );

  const cols = "id, rollout_path, cwd, title, created_at_ms, updated_at_ms, archived, source, thread_source, model";
  sql(path.join(codex, "state_1.sqlite"), [
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER, created_at_ms INTEGER, updated_at INTEGER, updated_at_ms INTEGER, archived INTEGER, source TEXT, thread_source TEXT, model TEXT)",
    "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT)",
    // A row for the thread of several segments, as the Codex CLI keeps one for every thread.
    `INSERT INTO threads (${cols}) VALUES ('${MAIN}', '${first}', '${CWD}', 'Alpha first prompt about the parser.', 1769940000000, 1769941200000, 0, 'cli', NULL, 'gpt-5')`,
    `INSERT INTO threads (${cols}) VALUES ('${INTERNAL}', '', '${CWD}', 'Internal', 0, 0, 0, 'cli', 'subagent', 'gpt-5')`,
    `INSERT INTO threads (${cols}) VALUES ('${CHILD}', '', '${CWD}', 'Child', 0, 0, 0, 'cli', NULL, 'gpt-5')`,
    `INSERT INTO threads (${cols}) VALUES ('${DBONLY}', '', '${CWD}', 'Database thread', 1769940000000, 1769941000000, 0, 'cli', NULL, 'gpt-5')`,
    `INSERT INTO thread_spawn_edges VALUES ('${MAIN}', '${CHILD}')`,
  ]);
  dbPath = path.join(codex, "thread_history_1.sqlite");
  sql(dbPath, [
    "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT, item_id TEXT NOT NULL, rollout_ordinal INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, item_json TEXT NOT NULL)",
    "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY)",
    `INSERT INTO thread_history_projection_state VALUES ('${DBONLY}')`,
    historyItem(0, "userMessage", "Database prompt about storage."),
    historyItem(1, "agentMessage", "Database answer."),
  ]);
}

function historyItem(n, type, text) {
  const item =
    type === "userMessage"
      ? { type, id: `item-${n}`, content: [{ type: "text", text }] }
      : { type, id: `item-${n}`, text };
  const json = JSON.stringify(item).replaceAll("'", "''");
  return `INSERT INTO thread_items VALUES ('${DBONLY}', 'turn-${n >> 1}', 'item-${n}', ${n}, ${1769940000000 + n}, '${json}')`;
}

const sessionRows = () => page.$$eval(".session", (els) => els.map((e) => e.getAttribute("data-path")));
const transcript = (p) => `.transcript[data-path="${p}"]`;
const calls = (command) => ipc.filter((c) => c.command === command);

async function waitIn(p, text, timeout = 15_000) {
  await page
    .locator(`${transcript(p)} .msg`, { hasText: text })
    .first()
    .waitFor({ timeout });
}

async function rowsSettle(check) {
  await page.waitForFunction(
    (want) => {
      const paths = [...document.querySelectorAll(".session")].map((e) => e.getAttribute("data-path"));
      return want.every(([frag, present]) => paths.some((p) => p && p.includes(frag)) === present);
    },
    check,
    { timeout: 15_000 },
  );
}

async function setFlag(name, checked) {
  await page.click(".settings-button");
  const box = page.locator(`input[name="${name}"]`);
  if ((await box.isChecked()) !== checked) await box.click();
  await page.click(".settings-button");
}

before(async () => {
  home = tempDir("fw-codex-home-");
  buildHome(home);
  session = await launch(home);
  ({ page, ipc, pageErrors } = session);
  await page.waitForSelector(".sidebar");
  await page.click('.agents button[data-agent="codex"]');
  await page.click(`.project-main[data-dir="${CWD}"]`);
  await page.waitForSelector(".session");
});

after(async () => {
  await session?.close();
});

describe("codex reader", () => {
  test("lists the project's threads: internal hidden, archived shown", async () => {
    const list = calls("list_sessions").at(-1);
    assert.equal(list.args.agent, "codex");
    assert.equal(list.args.includeCodexInternal, false);
    assert.equal(list.args.includeCodexArchived, true);
    await rowsSettle([
      [MAIN, true],
      [ARCHIVED, true],
      [CHILD, true],
      [`codex://${DBONLY}`, true],
      [INTERNAL, false],
    ]);
    // one row per thread, named by its first segment
    const rows = await sessionRows();
    assert.equal(rows.filter((p) => p.includes(MAIN)).length, 1);
    assert.ok(rows.find((p) => p.includes(MAIN)).endsWith(path.basename(first)));
  });

  test("both settings change the list", async () => {
    await setFlag("codexInternal", true);
    await rowsSettle([[INTERNAL, true]]);
    await setFlag("codexArchived", false);
    await rowsSettle([
      [ARCHIVED, false],
      [INTERNAL, true],
    ]);
    await setFlag("codexInternal", false);
    await setFlag("codexArchived", true);
    await rowsSettle([
      [INTERNAL, false],
      [ARCHIVED, true],
    ]);
  });

  test("opens a thread of several segments, one of them compressed, and tails its newest", async () => {
    await page.click(`.session[data-path="${first}"] button`);
    await waitIn(first, "Newest segment answer.");
    for (const text of ["First segment answer.", "Compressed segment answer."]) {
      assert.equal(await page.locator(`${transcript(first)} .msg`, { hasText: text }).count(), 1);
    }
    for (let i = 0; i < 100 && calls("watch_session").length === 0; i++) await page.waitForTimeout(50);
    const reads = calls("read_session").length;
    fs.appendFileSync(newest, reply(at(21), "Appended to the newest segment."));
    await waitIn(first, "Appended to the newest segment.");
    assert.equal(calls("read_session").length, reads);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, "codex-segments.png") });
  });

  test("opens the sub-agent thread in its panel", async () => {
    await page
      .locator(`${transcript(first)} .child-link[data-child="${CHILD}"]`)
      .first()
      .click();
    const panel = page.locator(`${transcript(first)} .subagent-panel[data-child="${CHILD}"]`);
    await panel.locator(".msg", { hasText: "Child finished the work." }).waitFor();
    const read = calls("read_child_session").at(-1);
    assert.equal(read.args.agent, "codex");
    assert.equal(read.args.childThreadId, CHILD);
    await panel.locator('button[aria-label="Close the sub-agent panel"]').click();
    await panel.waitFor({ state: "detached" });
  });

  test("the sidebar filter finds a Codex prompt", async () => {
    await page.fill(".search-filter input", "about the PARSER");
    await page.waitForSelector(".search-results .search-hit");
    const call = calls("search_sessions").at(-1);
    assert.equal(call.args.agent, "codex");
    assert.equal(call.args.projectKey, CWD);
    const hits = await page.$$eval(".search-results .search-hit", (els) => els.map((e) => e.textContent));
    assert.equal(hits.length, 1);
    assert.match(hits[0], /parser/i);
    await page.fill(".search-filter input", "");
  });

  test("shows a new history item of an open database thread", async () => {
    const p = `codex://${DBONLY}`;
    await page.click(`.session[data-path="${p}"] button`);
    await waitIn(p, "Database answer.");
    for (let i = 0; i < 100 && !calls("watch_session").some((c) => c.args.path === p); i++) {
      await page.waitForTimeout(50);
    }
    sql(dbPath, [historyItem(2, "userMessage", "A later database prompt.")]);
    await waitIn(p, "A later database prompt.");
  });

  test("deleting the segment that names the thread shows the gone notice, its database row notwithstanding", async () => {
    await page.click(`.session[data-path="${first}"] button`);
    await waitIn(first, "Newest segment answer.");
    await page.waitForTimeout(500);
    fs.rmSync(first);
    const notice = page.locator(`${transcript(first)} .gone-notice`, { hasText: GONE_NOTICE });
    await notice.waitFor({ timeout: 15_000 });
    assert.equal(await page.locator(`${transcript(first)} .msg`, { hasText: "First segment answer." }).count(), 1);
  });

  test("raised no page errors", () => {
    assert.deepEqual(pageErrors, []);
  });
});
