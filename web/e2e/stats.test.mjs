// End-to-end tests of the statistics screen: the real executable, its
// loopback front end, a fixture home with priced model calls and chromium.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const GAMMA = ["55555555-0000-4000-8000-000000000001", "55555555-0000-4000-8000-000000000002"];

let session, page, ipc, pageErrors;

const line = (o) => JSON.stringify(o) + "\n";
/** A session of `turns` prompts, each answered by one model call, a day ago. */
function pricedSession(id, turns, tool) {
  const at = Date.now() - 86_400_000;
  let text = line({ type: "custom-title", customTitle: `Gamma ${id.slice(-1)}` });
  for (let i = 0; i < turns; i++) {
    const ts = new Date(at + i * 60_000).toISOString();
    text += line({
      type: "user",
      uuid: `${id}-u${i}`,
      timestamp: ts,
      cwd: "/work/gamma",
      sessionId: id,
      message: { role: "user", content: i === 0 ? "please fix the failing test" : "and again" },
    });
    text += line({
      type: "assistant",
      uuid: `${id}-a${i}`,
      timestamp: ts,
      cwd: "/work/gamma",
      sessionId: id,
      message: {
        id: `msg-${id}-${i}`,
        role: "assistant",
        model: "claude-sonnet-4-5",
        stop_reason: "end_turn",
        content: [{ type: "tool_use", id: `t-${id}-${i}`, name: tool, input: { command: "make test" } }],
        usage: {
          input_tokens: 1000,
          output_tokens: 200,
          cache_read_input_tokens: 3000,
          cache_creation_input_tokens: 500,
        },
      },
    });
  }
  return text;
}

function buildStatsHome(root) {
  buildHome(root);
  const gamma = path.join(root, ".claude", "projects", "-work-gamma");
  fs.mkdirSync(gamma, { recursive: true });
  fs.writeFileSync(path.join(gamma, GAMMA[0] + ".jsonl"), pricedSession(GAMMA[0], 3, "Bash"));
  fs.writeFileSync(path.join(gamma, GAMMA[1] + ".jsonl"), pricedSession(GAMMA[1], 1, "Read"));
  return root;
}

const card = async (index) => (await page.$$eval(".card-value", (els) => els.map((e) => e.textContent)))[index];
const starts = () => ipc.filter((c) => c.command === "start_agent_stats").map((c) => c.args);

before(async () => {
  session = await launch(buildStatsHome(tempDir("fw-stats-")));
  ({ page, ipc, pageErrors } = session);
  await page.waitForSelector(".project");
});

after(async () => {
  await session?.close();
});

describe("statistics screen", () => {
  test("measures the last 30 days of every agent", async () => {
    await page.click(".stats-button");
    await page.waitForSelector(".stats .card-value");
    await page.waitForFunction(() => !document.querySelector(".stats[aria-busy=true]"));
    assert.deepEqual(starts()[0], { scope: "all", range: "days30", requestId: 1 });
    const pricing = ipc.findIndex((c) => c.command === "pricing_status");
    assert.ok(pricing >= 0 && pricing < ipc.findIndex((c) => c.command === "start_agent_stats"));
    // Cards: cost, tokens, calls, sessions, messages, days.
    assert.equal(await card(2), "4");
    assert.equal(await card(3), "2");
    assert.equal(await card(1), "18.8K");
    const models = await page.$$eval(".stats-table", (els) => els[0].textContent);
    assert.match(models, /Sonnet 4\.5|claude-sonnet-4-5/);
    const tools = await page.$eval(".tables", (el) => el.textContent);
    assert.match(tools, /Bash/);
    assert.match(tools, /Testing/);
  });

  test("a custom period reaches back to the older fixture sessions", async () => {
    await page.selectOption("#stats-range", "custom");
    await page.fill(".custom-range input >> nth=0", "2026-01-01");
    await page.fill(".custom-range input >> nth=1", "2026-01-31");
    await page.click(".custom-range button[type=submit]");
    await page.waitForFunction(() => !document.querySelector(".stats[aria-busy=true]"));
    assert.deepEqual(starts().at(-1).range, "custom:2026-01-01:2026-01-31");
    // The fixture sessions of January hold model calls without usage reports.
    assert.notEqual(await card(2), "0");
    const notes = await page.$eval(".stats-notes", (el) => el.textContent);
    assert.match(notes, /Usage reported for 0 of [\d,]+ calls/);
  });

  test("one session's statistics from the reader, and back to its transcript", async () => {
    await page.click(".stats-head button.icon");
    await page.click('.project-main[data-dir="-work-gamma"]');
    await page.click(`.session[data-path$="/${GAMMA[0]}.jsonl"] button`);
    await page.waitForSelector(`.transcript[data-path$="/${GAMMA[0]}.jsonl"] .msg`);
    await page.click(`.transcript[data-path$="/${GAMMA[0]}.jsonl"] button[aria-label="Statistics of this session"]`);
    await page.waitForSelector(".stats .card-value");
    await page.waitForFunction(() => !document.querySelector(".stats[aria-busy=true]"));
    const last = starts().at(-1);
    assert.match(last.scope, new RegExp(`^session:claude:.*${GAMMA[0]}\\.jsonl$`));
    assert.equal(last.range, "months3");
    assert.equal(await card(3), "1");
    assert.equal(await card(2), "3");
    await page.click(".stats-table button.link");
    await page.waitForSelector(`.transcript[data-path$="/${GAMMA[0]}.jsonl"] .msg`);
  });

  test("leaving while a run is live cancels it", async () => {
    // Hold the start on its way, so the run is still live when the screen is left.
    const held = "**/ipc/start_agent_stats";
    await page.route(held, async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue().catch(() => {});
    });
    // The screen is busy from its first frame, while it still reads the price table; only a
    // run that has started can be cancelled, so wait for the start to be on its way.
    const started = page.waitForRequest((r) => new URL(r.url()).pathname === "/ipc/start_agent_stats");
    await page.click(".stats-button");
    await started;
    await page.waitForSelector(".stats[aria-busy=true]");
    await page.click(".stats-head button.icon");
    await page.waitForFunction(() => !document.querySelector(".stats"));
    await page.waitForTimeout(200);
    // The screen may have restarted its run (the price table arrived) before it was left:
    // the run live at that moment is the last one started.
    const live = starts().at(-1).requestId;
    const cancels = ipc.filter((c) => c.command === "cancel_stats").map((c) => c.args);
    assert.deepEqual(cancels.at(-1), { requestId: live });
    await page.unroute(held);
  });

  test("reads in every language and theme", async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const [lang, theme] of [
      ["zh", "dark"],
      ["ja", "light"],
    ]) {
      await page.evaluate(
        ([l, th]) => {
          localStorage.setItem("lang", l);
          localStorage.setItem("theme", th);
          localStorage.setItem("statsScope:v1", "all");
          localStorage.setItem("statsRange:v1", "custom:2026-01-01:2026-12-31");
        },
        [lang, theme],
      );
      await page.reload();
      await page.waitForSelector(".stats-button");
      await page.click(".stats-button");
      await page.waitForSelector(".stats .card-value");
      await page.waitForFunction(() => !document.querySelector(".stats[aria-busy=true]"));
      const heading = await page.$eval(".stats-head h2", (el) => el.textContent);
      assert.equal(heading, lang === "zh" ? "用量统计" : "使用状況の統計");
      await page.screenshot({ path: path.join(SHOTS, `stats-${lang}-${theme}.png`), fullPage: true });
    }
    assert.deepEqual(pageErrors, []);
  });
});
