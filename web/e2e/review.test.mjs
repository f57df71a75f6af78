// End-to-end tests of the review screens as a new user meets them: the real
// executable starts the real stand-in evidence service on a free port; a
// loopback fake model provider answers the model's calls. Set up the review
// model, select rounds, preview, start, watch the assessments arrive, find the
// review among the reports and open its session, compare two reviews on the
// benchmark screen; cancel a stalled review; and with the service switched off
// every screen says it is unavailable.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHome, RICH } from "./fixture.mjs";
import { freePort, launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const SECRET = "sk-e2e-do-not-show-0123456789";
const BIG = "66666666-6666-4666-8666-666666666666";

/** A chat-completions endpoint on loopback that records what it was sent.
 * Its assessment carries markup, which the page must show as text. */
async function fakeProvider() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ url: req.url, authorization: req.headers.authorization ?? null });
      const ids = [...body.matchAll(/\[(M\d+\.B\d+[^\]]*)\]/g)].map((m) => m[1]);
      const content = JSON.stringify({
        assessments: [
          {
            dimension: "correctness",
            rating: "pass",
            comment: "Fake model: <b>bold</b> <img src=x onerror=window.__pwned=1> looks right.",
            evidenceIds: ids.slice(0, 1),
          },
        ],
      });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content } }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, seen, close: () => server.close() };
}

const line = (o) => JSON.stringify(o) + "\n";
/** A session whose material needs more than one segment. */
function bigSession() {
  let s = line({ type: "custom-title", customTitle: "Big fixture" });
  for (let i = 0; i < 3; i++) {
    const ts = new Date(Date.UTC(2026, 0, 6, 0, i)).toISOString();
    s += line({
      type: "user",
      uuid: `g-u${i}`,
      timestamp: ts,
      cwd: "/work/alpha",
      message: { role: "user", content: `Part ${i}: ` + "alpha beta gamma delta ".repeat(30_000) },
    });
    s += line({
      type: "assistant",
      uuid: `g-a${i}`,
      timestamp: ts,
      cwd: "/work/alpha",
      message: { role: "assistant", model: "claude-sonnet-4-5", content: [{ type: "text", text: `Done ${i}.` }] },
    });
  }
  return s;
}

function buildReviewHome() {
  const home = buildHome(tempDir("fw-review-"));
  fs.writeFileSync(path.join(home, ".claude", "projects", "-work-alpha", BIG + ".jsonl"), bigSession());
  return home;
}

/** Starts the stand-in evidence service by hand, with fault switches the
 * application never passes; the application then finds and reuses it. */
async function startStandIn(home, port, switches) {
  const exe = process.env.FENNELWICK_EXE;
  const resources = path.join(path.dirname(exe), "resources");
  const dataDir = path.join(home, "data");
  fs.mkdirSync(dataDir, { recursive: true });
  const child = spawn(
    path.join(resources, "review-runtime", "bin", "java"),
    ["-jar", path.join(resources, "fennelwick-evidence.jar"), ...switches],
    {
      env: { PATH: process.env.PATH, FENNELWICK_DATA_DIR: dataDir, FENNELWICK_API_PORT: String(port) },
      stdio: "ignore",
    },
  );
  const token = path.join(dataDir, "evidence", "local-api.token");
  for (let i = 0; i < 200 && !fs.existsSync(token); i++) await new Promise((r) => setTimeout(r, 100));
  return () => child.kill("SIGTERM");
}

async function launchWith(home, port) {
  const before = process.env.FENNELWICK_E2E_API_PORT;
  process.env.FENNELWICK_E2E_API_PORT = String(port);
  try {
    return await launch(home);
  } finally {
    if (before === undefined) delete process.env.FENNELWICK_E2E_API_PORT;
    else process.env.FENNELWICK_E2E_API_PORT = before;
  }
}

/** True when the backend does not offer the command yet: the flow is then
 * skipped, named, rather than passed. */
async function missing(page, command) {
  return page.evaluate(async (c) => {
    try {
      await window.__fennelwickCall(c, {});
      return false;
    } catch (e) {
      return /^Command \w+ not found$/.test(String(e?.message ?? e));
    }
  }, command);
}
async function skipUnless(t, page, commands) {
  for (const c of commands) {
    if (await missing(page, c)) {
      t.skip(`the backend does not offer ${c} yet`);
      return true;
    }
  }
  return false;
}

async function openSession(page, id) {
  await page.click(".rail .rail-button >> nth=0");
  await page.click('.project-main[data-dir="-work-alpha"]');
  await page.click(`.session[data-path$="/${id}.jsonl"] button`);
  await page.waitForSelector(`.transcript[data-path$="/${id}.jsonl"] .msg`);
}

async function openPanel(page, id) {
  await openSession(page, id);
  const panel = `.transcript[data-path$="/${id}.jsonl"] .review-panel`;
  if (!(await page.$(panel))) await page.click(`.transcript[data-path$="/${id}.jsonl"] .review-toggle`);
  await page.waitForSelector(panel);
  return panel;
}

async function runReview(page, ipc, panel, question = null) {
  await page.click(`${panel} .review-preview`);
  await page.waitForSelector(`${panel} .review-summary:not(.stale) .figure.segments`);
  // The question is asked beside the preview it goes with.
  await page.fill(`${panel} textarea[name=review-question]`, question ?? "");
  await page.click(`${panel} .review-start`);
  await page.waitForSelector(`${panel} .review-result .assessment`, { timeout: 60_000 });
  return ipc.filter((c) => c.command === "review_start").at(-1).args;
}

const storage = (page) =>
  page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
// Whether the page's unload guard is up as `want` says, asked with an unload event of its
// own, which never shows a dialog.
const unloadGuarded = (want) => {
  const e = new Event("beforeunload", { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented === want;
};

describe("review screens with the service running", () => {
  let session, page, ipc, pageErrors, provider;

  before(async () => {
    provider = await fakeProvider();
    session = await launchWith(buildReviewHome(), await freePort());
    ({ page, ipc, pageErrors } = session);
    await page.waitForSelector(".project");
  });
  after(async () => {
    await session?.close();
    provider?.close();
  });

  test("before any review the reports and benchmark screens say there is nothing yet", async (t) => {
    if (await skipUnless(t, page, ["review_history", "benchmark_history"])) return;
    await page.click(".reports-button");
    await page.waitForSelector(".reports:not([aria-busy=true]) .reports-list .empty");
    assert.match(await page.textContent(".reports-list .empty"), /No reviews yet/);
    assert.deepEqual(ipc.filter((c) => c.command === "review_history").at(-1).args, { offset: 0, limit: 20 });
    await page.click(".benchmark-button");
    await page.waitForSelector(".bench:not([aria-busy=true])");
    // The screen can show before its first load starts: wait for the list itself.
    await page.waitForFunction(() =>
      document.querySelector(".bench-list")?.textContent.includes("No comparisons saved yet."),
    );
    assert.equal(await page.textContent(".bench h2"), "Review benchmark");
    // The benchmark commands go around the gate, straight to the backend.
    assert.deepEqual(ipc.filter((c) => c.command === "benchmark_history").at(-1).args, { offset: 0, limit: 20 });
    await page.click(".bench .screen-head button.icon");
    await page.waitForSelector(".project");
  });

  test("the review model is saved and tested; the key stays out of the page", async (t) => {
    if (await skipUnless(t, page, ["get_review_model_config", "test_review_model_connection"])) return;
    await page.click(".settings-button");
    await page.click(".settings-tab-reviewModel");
    await page.waitForSelector(".model-form:not([aria-busy=true])");
    await page.fill("input[name=baseUrl]", provider.url);
    await page.fill("input[name=modelId]", "  fake-model  ");
    await page.selectOption("select[name=keyAction]", "replace");
    await page.click(".model-test");
    await page.waitForSelector(".model-status.error-text");
    assert.match(await page.textContent(".model-status"), /Enter the new key/);
    await page.fill("input[name=apiKey]", SECRET);
    await page.click(".model-test");
    await page.waitForSelector(".model-status.ok");
    assert.match(await page.textContent(".model-status"), /connection works/);
    const tested = ipc.filter((c) => c.command === "test_review_model_connection").at(-1).args.input;
    assert.deepEqual(tested, { baseUrl: provider.url, modelId: "fake-model", keyAction: "replace", apiKey: SECRET });
    assert.equal(provider.seen.at(-1).authorization, `Bearer ${SECRET}`);
    await page.click(".model-save");
    await page.waitForFunction(() => /version 1/.test(document.querySelector(".model-status.ok")?.textContent ?? ""));
    assert.equal(await page.$("input[name=apiKey]"), null);
    assert.match(await page.textContent(".model-form"), /A key is saved/);
    // Keep and save again: no key travels.
    await page.click(".model-save");
    await page.waitForFunction(() => /version 2/.test(document.querySelector(".model-status.ok")?.textContent ?? ""));
    const kept = ipc.filter((c) => c.command === "save_review_model_config").at(-1).args.input;
    assert.deepEqual(Object.keys(kept).sort(), ["baseUrl", "keyAction", "modelId"]);
    const stored = JSON.stringify(await storage(page));
    assert.ok(!stored.includes(SECRET));
    assert.ok(!(await page.textContent("body")).includes(SECRET));
    assert.equal(await page.evaluate(() => localStorage.getItem("settingsActiveTab:v1")), "reviewModel");
    await page.click(".settings-button");
  });

  // Once without a question and once with one: the service previews both
  // prompts, and the start must use the one that fits.
  for (const question of [null, "Did it check the <b>tests</b> before answering?"]) {
    test(`select rounds, preview, start and read the assessments (${question ? "with" : "without"} a question)`, async (t) => {
      if (await skipUnless(t, page, ["capture_review_evidence", "review_preview", "review_start"])) return;
      const panel = await openPanel(page, RICH);
      const rounds = await page.$$eval(`${panel} select[name=review-from] option`, (o) => o.length);
      assert.ok(rounds >= 2);
      await page.selectOption(`${panel} select[name=review-from]`, "1");
      await page.selectOption(`${panel} select[name=review-to]`, String(rounds));
      const start = await runReview(page, ipc, panel, question);
      assert.equal(await page.$(`${panel} .error-line`), null);
      if (question) {
        assert.equal(start.question, question);
        assert.equal(start.promptVersion, "execution-2-question");
        assert.match(
          await page.textContent(`${panel} .review-result`),
          /Did it check the <b>tests<\/b> before answering\?/,
        );
      } else {
        assert.equal("question" in start, false);
        assert.equal(start.promptVersion, "execution-2-task");
      }
      // The last of each: the probes above sent empty arguments first.
      const preview = ipc.filter((c) => c.command === "review_selection_preview").at(-1).args;
      assert.equal(preview.includeStatistics, true);
      assert.deepEqual(preview.contextIndices, []);
      const capture = ipc.filter((c) => c.command === "capture_review_evidence").at(-1).args;
      assert.deepEqual(capture.historyScope, { title: "Rich fixture", firstRound: 1, lastRound: rounds });
      assert.equal(capture.executionSnapshot.version, 1);
      assert.ok(capture.executionSnapshot.toolEvidence.length >= 2);
      assert.match(start.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(start.resume, false);
      assert.ok(start.onAssessment && typeof start.onAssessment.__channel__ === "number");
      const comment = await page.textContent(`${panel} .review-result .comment`);
      assert.match(comment, /<b>bold<\/b>/);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.match(await page.textContent(`${panel} .review-result`), /fake-model/);
      const kept = await storage(page);
      const receipt = ipc.filter((c) => c.command === "review_preview").at(-1).args.captureId;
      const origin = JSON.parse(kept["review-origin:" + receipt]);
      assert.equal(origin.agent, "claude");
      assert.equal(origin.session.title, RICH + ".jsonl");
      assert.equal(origin.digest.length, 32);
      const latestKey = Object.keys(kept).find((k) => k.startsWith("execution-review-latest:claude:"));
      assert.equal(JSON.parse(kept[latestKey]).requestId, start.requestId);
      assert.equal(kept["execution-review-pending:" + start.requestId], undefined);
    });
  }

  test("a session changed after capture refreshes the preview", async (t) => {
    if (await skipUnless(t, page, ["capture_review_evidence", "review_start"])) return;
    const panel = await openPanel(page, RICH);
    await page.click(`${panel} .review-preview`);
    await page.waitForSelector(`${panel} .review-summary:not(.stale)`);
    const file = (await page.getAttribute(`.transcript[data-path$="/${RICH}.jsonl"]`, "data-path")).toString();
    const previews = () => ipc.filter((c) => c.command === "review_selection_preview").length;
    const before = previews();
    // Hold the start until the transcript has changed under the capture.
    await page.route("**/ipc/review_start", async (route) => {
      const text = fs.readFileSync(file, "utf8").replace("Let me look.", "Let me look again.");
      fs.writeFileSync(file, text);
      await new Promise((r) => setTimeout(r, 300));
      await route.continue().catch(() => {});
    });
    await page.click(`${panel} .review-start`);
    await page.waitForSelector(`${panel} .review-notice`);
    assert.match(await page.textContent(`${panel} .review-notice`), /preview was refreshed/);
    for (let i = 0; i < 100 && previews() <= before; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(previews() > before);
    await page.waitForSelector(`${panel} .review-summary:not(.stale) .figure.segments`);
    await page.unroute("**/ipc/review_start");
  });

  test("the reports screen lists the review with its title and project and opens its session", async (t) => {
    if (await skipUnless(t, page, ["review_history", "review_detail", "capture_review_evidence", "review_start"]))
      return;
    await page.click(".reports-button");
    await page.waitForSelector(".report-row");
    // Titles and projects arrive with the metadata, after the list.
    await page.waitForFunction(
      () => document.querySelector(".report-row .report-title")?.textContent === "Rich fixture",
    );
    assert.match(await page.textContent(".report-row .report-meta"), /alpha/);
    const history = ipc.filter((c) => c.command === "review_history").at(-1).args;
    assert.deepEqual(history, { offset: 0, limit: 20 });
    const described = ipc.filter((c) => c.command === "review_history_metadata");
    assert.equal(described.length, 1);
    assert.equal(described[0].args.agent, "claude");
    await page.click(".report-row button");
    await page.waitForSelector(".reports-detail .assessment");
    await page.click(".reports-open");
    // The fixture was edited by the previous test: a digest that no longer
    // matches is still accepted for the unchanged leading messages, or refused.
    await page.waitForFunction(
      () => document.querySelector(".transcript .msg") || document.querySelector(".reports-detail .error-line"),
    );
    const read = ipc.filter((c) => c.command === "read_session" && c.args.matchDigest).at(-1);
    assert.equal(read.args.matchDigest.length, 32);
  });

  test("both sides are prepared on the benchmark screen, kept over a reload, saved, listed and reviewed", async (t) => {
    if (await skipUnless(t, page, ["review_history", "capture_review_evidence", "review_start"])) return;
    await page.evaluate(() => {
      localStorage.setItem("theme", "dark");
      document.documentElement.dataset.theme = "dark";
    });
    await page.click(".benchmark-button");
    await page.waitForSelector(".bench:not([aria-busy=true])");
    assert.equal(await page.$(".bench-review"), null, "sides are no longer picked from finished reviews");
    assert.equal(await page.isDisabled(".bench-save"), true);

    /** Chooses the session and rounds of one side, previews and reviews it. */
    const prepare = async (side, from, to) => {
      const box = `.bench-side-${side}`;
      await page.waitForSelector(`select[name=${side}-project] option[value="-work-alpha"]`, { state: "attached" });
      await page.selectOption(`select[name=${side}-project]`, "-work-alpha");
      const option = `select[name=${side}-session] option[value$="/${RICH}.jsonl"]`;
      await page.waitForSelector(option, { state: "attached" });
      await page.selectOption(`select[name=${side}-session]`, await page.getAttribute(option, "value"));
      await page.waitForSelector(`${box} select[name=${side}-from]`);
      const rounds = await page.$$eval(`${box} select[name=${side}-from] option`, (o) => o.length);
      await page.selectOption(`${box} select[name=${side}-from]`, String(from));
      await page.selectOption(`${box} select[name=${side}-to]`, String(to ?? rounds));
      await page.click(`${box} .review-preview`);
      await page.waitForSelector(`${box} .review-summary:not(.stale) .figure.segments`);
      assert.match(
        await page.textContent(`${box} .figure.segments`),
        /^[\d,]+ tokens in (1 segment, at most [\d,]+|\d+ segments, at most [\d,]+ each)$/,
      );
      assert.match(await page.textContent(`${box} .bench-details`), /Segment details/);
      await page.click(`${box} .bench-details summary`);
      await page.screenshot({ path: path.join(SHOTS, `review-benchmark-${side}-preview-dark.png`), fullPage: true });
      const preview = ipc.filter((c) => c.command === "review_selection_preview").at(-1).args;
      assert.equal(preview.includeStatistics, true);
      assert.ok(preview.path.endsWith(`/${RICH}.jsonl`));
      await page.click(`${box} .review-start`);
      await page.waitForSelector(`${box} .bench-badge.ready`, { timeout: 60_000 });
      const capture = ipc.filter((c) => c.command === "capture_review_evidence").at(-1).args;
      assert.deepEqual(capture.historyScope, { title: "Rich fixture", firstRound: from, lastRound: to ?? rounds });
      assert.equal(capture.executionSnapshot.version, 1);
      const start = ipc.filter((c) => c.command === "review_start").at(-1).args;
      assert.ok(start.onAssessment && typeof start.onAssessment.__channel__ === "number");
      // The finished review is shown as text, markup and all.
      await page.click(`${box} .bench-assessments summary`);
      assert.match(await page.textContent(`${box} .bench-assessments .comment`), /<b>bold<\/b>/);
      return { start, rounds: to ?? rounds };
    };
    const baseline = await prepare("baseline", 1, 1);
    const candidate = await prepare("candidate", 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const draft = JSON.parse(await page.evaluate(() => localStorage.getItem("fennelwick:benchmark:draft")));
    assert.equal(draft.baseline.review.reviewId, baseline.start.requestId);
    assert.equal(draft.candidate.review.reviewId, candidate.start.requestId);
    assert.deepEqual(draft.candidate.review.scope, {
      title: "Rich fixture",
      firstRound: 1,
      lastRound: candidate.rounds,
    });

    // The prepared sides survive a reload.
    await page.reload();
    await page.waitForSelector(".project");
    await page.click(".benchmark-button");
    await page.waitForSelector(".bench-side-candidate .bench-badge.ready");
    await page.waitForSelector(".bench-side-candidate .bench-assessments");
    assert.equal(await page.textContent(".bench-baseline"), "Rich fixture · round 1");
    await page.screenshot({ path: path.join(SHOTS, "review-benchmark-sides-dark.png"), fullPage: true });

    await page.click(".bench-save");
    await page.waitForSelector(".bench-row");
    const saved = ipc.filter((c) => c.command === "save_benchmark_comparison").at(-1).args.comparison;
    assert.match(saved.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(saved.metricsVersion, 1);
    assert.equal(saved.promptVersion, "execution-2-task");
    assert.equal(saved.baseline.reviewId, baseline.start.requestId);
    assert.equal(saved.candidate.reviewId, candidate.start.requestId);
    assert.equal(await page.textContent(".bench > .review-notice"), "Comparison saved.");
    assert.deepEqual(ipc.filter((c) => c.command === "benchmark_history").at(-1).args, { offset: 0, limit: 20 });
    const draftAfter = JSON.parse(await page.evaluate(() => localStorage.getItem("fennelwick:benchmark:draft")));
    assert.equal(draftAfter.baseline.review, null);
    assert.match(
      await page.textContent(".bench-row .report-title"),
      /^Rich fixture · round 1 → Rich fixture · rounds 1–\d+$/,
    );

    await page.click(".bench-row button");
    await page.waitForSelector("select[name=comparability]");
    await page.selectOption("select[name=comparability]", "comparable");
    await page.click(".bench-review-save");
    await page.waitForSelector(".bench-detail .review-notice");
    assert.equal(await page.textContent(".bench-detail .review-notice"), "Review saved.");
    // The dimensions of the two reviews are named in words.
    assert.match(await page.textContent(".bench-judgment"), /^Correctness/);
    const put = ipc.filter((c) => c.command === "benchmark_review").at(-1).args;
    assert.equal(put.review.comparability, "comparable");
    await page.screenshot({ path: path.join(SHOTS, "review-benchmark-saved-dark.png"), fullPage: true });
    // Read back.
    await page.click(".bench-row button");
    await page.waitForFunction(() => document.querySelector("select[name=comparability]")?.value === "comparable");
  });

  test("a comparison's manual review choices are kept over another screen until saved, and guard a reload", async (t) => {
    if (await skipUnless(t, page, ["review_history", "capture_review_evidence", "review_start"])) return;
    await page.click(".benchmark-button");
    await page.click(".bench-row button");
    await page.waitForFunction(() => document.querySelector("select[name=comparability]")?.value === "comparable");
    await page.waitForSelector(".bench-judgment select");
    await page.waitForFunction(unloadGuarded, false);
    await page.selectOption("select[name=comparability]", "partial");
    await page.selectOption(".bench-judgment select >> nth=0", "candidate");
    await page.check(".bench-manual input[type=checkbox] >> nth=0");
    await page.waitForSelector(".bench-row.on .unsaved-dot");
    await page.waitForFunction(unloadGuarded, true);
    // The choices as shown, once the two reviews behind them have been read.
    const shown = (want) =>
      JSON.stringify([
        document.querySelector("select[name=comparability]")?.value,
        document.querySelector(".bench-judgment select")?.value,
        document.querySelector(".bench-manual input[type=checkbox]")?.checked,
      ]) === JSON.stringify(want);
    // Another screen asks nothing, and coming back finds the choices as they were.
    await page.click(".reports-button");
    await page.waitForSelector(".reports");
    assert.equal(await page.$(".leave-question"), null);
    await page.click(".benchmark-button");
    await page.waitForSelector(".bench-row.on .unsaved-dot");
    await page.waitForFunction(shown, ["partial", "candidate", true]);
    await page.screenshot({ path: path.join(SHOTS, "review-benchmark-kept-dark.png") });

    await page.click(".bench-review-save");
    await page.waitForSelector(".bench-detail .review-notice");
    const put = ipc.filter((c) => c.command === "benchmark_review").at(-1).args.review;
    assert.equal(put.comparability, "partial");
    assert.equal(put.judgments.find((j) => j.verdict === "candidate")?.verdict, "candidate");
    assert.equal(await page.$(".unsaved-dot"), null);
    await page.waitForFunction(unloadGuarded, false);
    assert.deepEqual(pageErrors, []);
  });

  test("every screen in dark Chinese, without page errors", async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.evaluate(() => {
      localStorage.setItem("lang", "zh");
      localStorage.setItem("theme", "dark");
      localStorage.setItem("settingsActiveTab:v1", "reviewModel");
    });
    await page.reload();
    await page.waitForSelector(".project");
    const panel = await openPanel(page, RICH);
    if (!(await missing(page, "get_review_model_config"))) {
      await page.click(`${panel} .review-preview`);
      await page.waitForSelector(`${panel} .review-summary`);
    }
    await page.screenshot({ path: path.join(SHOTS, "review-panel-zh-dark.png") });
    await page.click(".reports-button");
    await page.waitForSelector(".reports:not([aria-busy=true])");
    if (await page.$(".report-row button")) {
      await page.click(".report-row button");
      await page.waitForSelector(".reports-detail .assessment, .reports-detail .error-line");
    }
    assert.equal(await page.textContent(".reports h2"), "复核报告");
    await page.screenshot({ path: path.join(SHOTS, "review-reports-zh-dark.png") });
    await page.click(".benchmark-button");
    await page.waitForSelector(".bench:not([aria-busy=true])");
    assert.equal(await page.textContent(".bench h2"), "复核基准对比");
    await page.screenshot({ path: path.join(SHOTS, "review-benchmark-zh-dark.png") });
    await page.click(".settings-button");
    await page.waitForSelector(".model-form:not([aria-busy=true])");
    assert.equal(await page.textContent(".settings-tab-reviewModel"), "复核模型");
    await page.screenshot({ path: path.join(SHOTS, "review-model-zh-dark.png") });
    assert.deepEqual(pageErrors, []);
  });
});

describe("a stalled review is cancelled", () => {
  let session, page, ipc, stopStandIn;

  before(async () => {
    const home = buildReviewHome();
    const port = await freePort();
    stopStandIn = await startStandIn(home, port, ["--stream-fault=stall"]);
    session = await launchWith(home, port);
    ({ page, ipc } = session);
    await page.waitForSelector(".project");
  });
  after(async () => {
    await session?.close();
    stopStandIn?.();
  });

  test("cancel ends the review and leaves no pending job", async (t) => {
    if (await skipUnless(t, page, ["capture_review_evidence", "review_start", "review_cancel"])) return;
    const panel = await openPanel(page, BIG);
    await page.click(`${panel} .review-preview`);
    await page.waitForSelector(`${panel} .review-summary .figure.segments`, { timeout: 60_000 });
    assert.match(
      await page.textContent(`${panel} .figure.segments`),
      /^[\d,]+ tokens in [2-9] segments, at most [\d,]+ each$/,
    );
    await page.click(`${panel} .review-start`);
    await page.waitForFunction(
      (p) => /1 of \d segments done/.test(document.querySelector(`${p} .progress-line`)?.textContent ?? ""),
      panel,
      { timeout: 60_000 },
    );
    const start = ipc.filter((c) => c.command === "review_start").at(-1).args;
    assert.ok(await page.$(`${panel} .review-pending`).then((e) => e === null));
    const pending = await page.evaluate(
      (id) => localStorage.getItem("execution-review-pending:" + id),
      start.requestId,
    );
    assert.ok(pending, "the running job is kept for resuming");
    await page.click(`${panel} .review-cancel`);
    await page.waitForSelector(`${panel} .error-line`);
    assert.equal(await page.textContent(`${panel} .error-line`), "The review was cancelled.");
    assert.deepEqual(ipc.filter((c) => c.command === "review_cancel").at(-1).args, { requestId: start.requestId });
    const left = await page.evaluate((id) => localStorage.getItem("execution-review-pending:" + id), start.requestId);
    assert.equal(left, null);
  });
});

describe("reviews switched off", () => {
  let session, page;

  before(async () => {
    session = await launchWith(buildReviewHome(), 0);
    ({ page } = session);
    await page.waitForSelector(".project");
  });
  after(async () => {
    await session?.close();
  });

  test("every review screen says the service is unavailable", async (t) => {
    if (await skipUnless(t, page, ["review_history", "get_review_model_config"])) return;
    const unavailable = "The review service is not available.";
    await page.click(".reports-button");
    await page.waitForSelector(".reports .error-line");
    assert.equal(await page.textContent(".reports .error-line"), unavailable);
    await page.click(".settings-button");
    await page.click(".settings-tab-reviewModel");
    await page.waitForSelector(".model-status.error-text");
    assert.equal((await page.textContent(".model-status")).trim(), unavailable);
    await page.click(".settings-button");
    const panel = await openPanel(page, RICH);
    await page.click(`${panel} .review-preview`);
    await page.waitForSelector(`${panel} .review-config.error-text`);
    assert.equal(await page.textContent(`${panel} .review-config`), unavailable);
  });

  test("the question for the reviewer is kept over the panel's close and another screen, and guards a reload", async () => {
    const question = "Why was the failing test skipped?";
    const field = (panel) => `${panel} textarea[name=review-question]`;
    let panel = await openPanel(page, RICH);
    // Typed keys, as a user's: the browser asks before unloading only a page the user used.
    await page.click(field(panel));
    await page.keyboard.type(question);
    await page.waitForFunction(unloadGuarded, true);
    await page.click(`${panel} .review-head button.icon`);
    await page.waitForSelector(panel, { state: "detached" });
    await page.click(`.transcript[data-path$="/${RICH}.jsonl"] .review-toggle`);
    assert.equal(await page.inputValue(field(panel)), question);

    await page.click(".stats-button");
    await page.waitForSelector(".stats");
    assert.equal(await page.$(".leave-question"), null);
    panel = await openPanel(page, RICH);
    assert.equal(await page.inputValue(field(panel)), question);

    // A reload asks first; staying keeps the question.
    const asked = page.waitForEvent("dialog");
    void page.evaluate(() => setTimeout(() => location.reload(), 0));
    const dialog = await asked;
    assert.equal(dialog.type(), "beforeunload");
    await dialog.dismiss();
    assert.equal(await page.inputValue(field(panel)), question);

    // Emptied, the question holds nothing: the reload goes ahead without a word.
    await page.fill(field(panel), "");
    await page.waitForFunction(unloadGuarded, false);
    await page.reload();
    await page.waitForSelector(".project");
  });
});
