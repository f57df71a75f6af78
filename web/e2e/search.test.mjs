// End-to-end tests of the session search: the sidebar filter and the global
// search dialog, against the real executable, a fixture home and Debian's
// chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { LONG, RICH, buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

const BETA_7 = "44444444-0000-4000-8000-000000000007";

let session, page, ipc, pageErrors;

const hitTitles = (scope) => page.$$eval(`${scope} .search-hit .session-title`, (els) => els.map((e) => e.textContent));

async function openDialog() {
  await page.click("button.search-open");
  await page.waitForSelector(".search-dialog input[type=search]");
}

async function dialogSearch(text, scope = "keyword") {
  // the answer of the search for exactly this text and scope (a slow machine may send one
  // for the text alone before the scope changes)
  const answered = page.waitForResponse((r) => {
    if (!r.url().includes("/ipc/search_sessions")) return false;
    const args = JSON.parse(r.request().postData() ?? "{}");
    return args.query === text.trim() && args.scope === scope;
  });
  await page.fill(".search-dialog input[type=search]", text);
  await page.selectOption(".search-dialog select", scope);
  await answered;
  // the last search sent has answered and its hits are drawn
  await page.waitForFunction(() => {
    const d = document.querySelector(".search-dialog");
    return d && !d.textContent.includes("Searching");
  });
}

before(async () => {
  session = await launch(buildHome(tempDir("fw-home-")));
  ({ page, ipc, pageErrors } = session);
  await page.waitForSelector(".project");
});

after(async () => {
  await session?.close();
});

describe("session search", () => {
  test("the sidebar filter finds a session by its prompt text within the project", async () => {
    await page.click('.project-main[data-dir="-work-alpha"]');
    await page.waitForSelector(".session");
    await page.fill(".search-filter input", "please MAKE");
    await page.waitForSelector(".search-results .search-hit");
    assert.deepEqual(await hitTitles(".search-results"), ["Rich fixture"]);
    const snippet = await page.textContent(".search-results .search-snippet");
    assert.match(snippet, /Please make `main` return \*\*one\*\*\./);
    const call = ipc.filter((c) => c.command === "search_sessions").at(-1);
    assert.equal(call.args.scope, "keyword");
    assert.equal(call.args.projectKey, "-work-alpha");
    assert.equal(call.args.query, "please MAKE");
    assert.ok(call.args.requestId >= 1);
    // the list comes back when the text is too short to search
    await page.fill(".search-filter input", "p");
    await page.waitForSelector(".search-results", { state: "detached" });
    assert.ok(await page.isVisible(".sessions .session"));
  });

  test("the sidebar filter finds a session by title and opens it", async () => {
    await page.click('.project-main[data-dir="-work-beta"]');
    await page.fill(".search-filter input", "beta session 07");
    await page.waitForFunction(() => document.querySelectorAll(".search-results .search-hit").length === 1);
    assert.deepEqual(await hitTitles(".search-results"), ["Beta session 07"]);
    await page.click(".search-results .search-hit button");
    await page.waitForSelector(`.transcript[data-path$="/${BETA_7}.jsonl"] .msg`);
    // Another screen and back: the list is filtered as it was.
    await page.click(".reports-button");
    await page.waitForSelector(".reports");
    await page.click(".rail .rail-button >> nth=0");
    assert.equal(await page.inputValue(".search-filter input"), "beta session 07");
    await page.waitForFunction(() => document.querySelectorAll(".search-results .search-hit").length === 1);
    await page.fill(".search-filter input", "");
  });

  test("the global dialog finds sessions by id, title and prompt across projects", async () => {
    await openDialog();
    await dialogSearch("000000000007", "id");
    assert.deepEqual(await hitTitles(".search-dialog"), ["Beta session 07"]);
    assert.equal(await page.textContent(".search-dialog .search-group .section"), "/work/beta");
    let call = ipc.filter((c) => c.command === "search_sessions").at(-1);
    assert.equal(call.args.scope, "id");
    assert.equal("projectKey" in call.args, false);

    // an id is not searched by the keyword scope
    await dialogSearch("000000000007", "keyword");
    assert.deepEqual(await hitTitles(".search-dialog"), []);

    await dialogSearch("Rich FIXTURE");
    assert.deepEqual(await hitTitles(".search-dialog"), ["Rich fixture"]);

    await dialogSearch("hello 7");
    assert.deepEqual(await hitTitles(".search-dialog"), ["Beta session 07"]);
    call = ipc.filter((c) => c.command === "search_sessions").at(-1);
    assert.equal(call.args.scope, "keyword");

    // opening a hit keeps its query among the recent ones and shows the session
    await page.click(".search-dialog .search-hit button");
    await page.waitForSelector(".search-dialog", { state: "detached" });
    await page.waitForSelector(`.transcript[data-path$="/${BETA_7}.jsonl"] .msg`);
    await openDialog();
    assert.deepEqual(await page.$$eval(".search-recent .chip", (els) => els.map((e) => e.textContent)), ["hello 7"]);
    await page.click(".search-recent .chip");
    await page.waitForSelector(".search-dialog .search-hit");
    assert.deepEqual(await hitTitles(".search-dialog"), ["Beta session 07"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".search-dialog", { state: "detached" });
    // closed and opened again, the dialog shows its query and searches it again
    await openDialog();
    assert.equal(await page.inputValue(".search-dialog input[type=search]"), "hello 7");
    await page.waitForSelector(".search-dialog .search-hit");
    assert.deepEqual(await hitTitles(".search-dialog"), ["Beta session 07"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".search-dialog", { state: "detached" });
  });

  test("a query over 4000 characters is refused by the backend", async () => {
    const message = await page.evaluate(() =>
      window.__fennelwickCall("search_sessions", { agent: "claude", query: "x".repeat(4001), requestId: 9999 }).then(
        () => "resolved",
        (e) => e.message,
      ),
    );
    assert.equal(message, "Search query is too long");
  });

  test("a hit opens its session at the message that holds the match", async () => {
    await page.click('.project-main[data-dir="-work-alpha"]');
    await page.waitForSelector(".session");
    await page.fill(".search-filter input", "Question 2400:");
    await page.waitForFunction(() => document.querySelectorAll(".search-results .search-hit").length === 1);
    await page.click(".search-results .search-hit button");
    const list = `.transcript[data-path$="/${LONG}.jsonl"] .vlist`;
    await page.waitForSelector(`${list} .msg`);
    // the matching prompt is in sight, far from the start of the 3000 entries
    await page.waitForFunction((sel) => {
      const view = document.querySelector(sel);
      const row = [...view.querySelectorAll(".vrow")].find((r) => r.textContent.includes("Question 2400:"));
      if (!row) return false;
      const a = view.getBoundingClientRect();
      const b = row.getBoundingClientRect();
      return b.top >= a.top - 1 && b.top < a.bottom;
    }, list);
    assert.equal(
      await page.$$eval(`${list} .vrow`, (rows) => rows.some((r) => r.textContent.includes("Question 0:"))),
      false,
    );
    await page.fill(".search-filter input", "");
    await page.waitForSelector(".search-results", { state: "detached" });
  });

  test("raised no page errors", () => {
    assert.deepEqual(pageErrors, []);
    assert.ok(ipc.some((c) => c.command === "search_sessions"));
  });
});
