// More tabs of the page than a browser opens connections to one address (six): every tab
// lists its projects and follows the live tail, tabs come and go (the first one too), a
// frozen tab catches up, and a page whose requests cannot get through says so.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startApp, startBrowser, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const TABS = 8;
const PROJECT = "-work-tabs";
const SESSION = "66666666-6666-4666-8666-666666666666";

const line = (o) => JSON.stringify(o) + "\n";
let n = 0;
const prompt = (text) =>
  line({
    type: "user",
    uuid: `tabs-${++n}`,
    timestamp: `2026-03-01T10:00:${String(n).padStart(2, "0")}Z`,
    sessionId: SESSION,
    isSidechain: false,
    cwd: "/work/tabs",
    message: { role: "user", content: text },
  });

let home, file, app, browser;
// Each tab: its page and the commands it sent.
const tabs = [];
const transcript = `.transcript[data-path$="/${SESSION}.jsonl"]`;

async function openTab() {
  const page = await browser.context.newPage();
  // The page's commands, its watch calls still unanswered, and how many watches it asked
  // for since it loaded.
  const tab = { page, ipc: [], watching: new Set(), watchesSent: 0, errors: [] };
  page.on("pageerror", (e) => tab.errors.push(e.message));
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) tab.watchesSent = 0;
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith("/ipc/")) return;
    const command = decodeURIComponent(u.pathname.slice(5));
    tab.ipc.push(command);
    if (command === "watch_session" || command === "unwatch_session") tab.watching.add(r);
    if (command === "watch_session") tab.watchesSent += 1;
  });
  page.on("requestfinished", (r) => tab.watching.delete(r));
  page.on("requestfailed", (r) => tab.watching.delete(r));
  await page.goto(app.url);
  tabs.push(tab);
  return tab;
}

async function showsSession(tab) {
  const { page } = tab;
  await page.locator(`.project-main[data-dir="${PROJECT}"]`).waitFor({ timeout: 20_000 });
  // A tab of a later page load restores the session it showed.
  if ((await page.locator(transcript).count()) === 0) {
    await page.click(`.project-main[data-dir="${PROJECT}"]`);
    await page.click(`.session[data-path$="/${SESSION}.jsonl"] button`);
  }
  await page.locator(`${transcript} .msg`, { hasText: "First prompt." }).first().waitFor({ timeout: 20_000 });
  // The tab has asked the backend to watch the session, and the backend has answered: a
  // watch still on its way when the test appends would start from what the tab held before.
  for (let i = 0; i < 400 && (tab.watchesSent === 0 || tab.watching.size > 0); i++) await page.waitForTimeout(50);
  assert.ok(tab.watchesSent > 0 && tab.watching.size === 0, "the tab's watch was not answered");
}

/** The messages with `text` that `tab` shows. */
const shown = (tab, text) => tab.page.locator(`${transcript} .msg`, { hasText: text }).count();

/** Appends a prompt and waits until every tab in `open` shows it once, taken from the
 * live tail's event (no tab reads the session again for it). */
async function appendSeenBy(open, text) {
  const reads = open.map((t) => t.ipc.filter((c) => c === "read_session").length);
  fs.appendFileSync(file, prompt(text));
  for (const tab of open) {
    await tab.page.locator(`${transcript} .msg`, { hasText: text }).first().waitFor({ timeout: 20_000 });
  }
  for (const [i, tab] of open.entries()) {
    assert.equal(await shown(tab, text), 1, `tab ${tabs.indexOf(tab)} shows "${text}" once`);
    assert.equal(tab.ipc.filter((c) => c === "read_session").length, reads[i], `tab ${tabs.indexOf(tab)} read again`);
  }
}

const live = () => tabs.filter((t) => !t.page.isClosed());

before(async () => {
  home = tempDir("fw-tabs-home-");
  const dir = path.join(home, ".claude", "projects", PROJECT);
  fs.mkdirSync(dir, { recursive: true });
  file = path.join(dir, SESSION + ".jsonl");
  fs.writeFileSync(file, prompt("First prompt."));
  app = await startApp(process.env.FENNELWICK_EXE, home);
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

describe(`${TABS} tabs of one browser`, () => {
  test("all list their projects and show the session, loaded at once", async () => {
    // The browser's own first tab is the first of the page.
    await browser.context.pages()[0]?.close();
    await Promise.all(Array.from({ length: TABS }, () => openTab()));
    await Promise.all(tabs.map(showsSession));
  });

  test("all follow the live tail", async () => {
    // The backend watches what the last tab asked for: the same session in every tab.
    await appendSeenBy(live(), "Appended for every tab.");
  });

  test("a frozen tab catches up when it is resumed", async () => {
    const frozen = tabs[3];
    const cdp = await browser.context.newCDPSession(frozen.page);
    await cdp.send("Page.setWebLifecycleState", { state: "frozen" });
    await appendSeenBy(
      live().filter((t) => t !== frozen),
      "Appended while one tab was frozen.",
    );
    await cdp.send("Page.setWebLifecycleState", { state: "active" });
    await appendSeenBy(live(), "Appended after it was resumed.");
    assert.equal(await shown(frozen, "Appended while one tab was frozen."), 1);
    await cdp.detach();
  });

  test("the others go on when tabs close, the first one among them", async () => {
    for (const i of [0, 5, 6]) await tabs[i].page.close();
    await appendSeenBy(live(), "Appended after three tabs closed.");
    // New tabs join, as many again as there were.
    for (let i = 0; i < TABS - live().length + 2; i++) await showsSession(await openTab());
    assert.ok(live().length > 6);
    await appendSeenBy(live(), "Appended with new tabs open.");
    // A reload keeps working too.
    await live()[0].page.reload();
    await showsSession(live()[0]);
    await appendSeenBy(live(), "Appended after a reload.");
    for (const tab of tabs) assert.deepEqual(tab.errors, [], `page errors in tab ${tabs.indexOf(tab)}`);
  });

  test("a page whose requests cannot get through says so, and stops once they do", async () => {
    const [light, dark] = live();
    for (const [tab, lang, theme] of [
      [light, "en", "light"],
      [dark, "ja", "dark"],
    ]) {
      await tab.page.evaluate(
        ([l, th]) => {
          localStorage.setItem("lang", l);
          localStorage.setItem("theme", th);
        },
        [lang, theme],
      );
      await tab.page.reload();
      await showsSession(tab);
    }
    const notice = (tab, state) => tab.page.locator(`.link-notice[data-state="${state}"]`);
    assert.equal(await light.page.locator(".link-notice").count(), 0);
    // A stopped application takes connections and answers nothing.
    process.kill(app.pid, "SIGSTOP");
    try {
      for (const tab of [light, dark]) {
        await tab.page.evaluate(
          () => void window.__fennelwickCall("list_projects", { agent: "codex" }).catch(() => {}),
        );
      }
      for (const tab of [light, dark]) await notice(tab, "stalled").waitFor({ timeout: 30_000 });
      fs.mkdirSync(SHOTS, { recursive: true });
      await light.page.screenshot({ path: path.join(SHOTS, "link-stalled-en-light.png") });
      await dark.page.screenshot({ path: path.join(SHOTS, "link-stalled-ja-dark.png") });
      assert.match(await notice(light, "stalled").textContent(), /not getting through/);
      assert.match(await notice(dark, "stalled").textContent(), /届いていません/);
    } finally {
      process.kill(app.pid, "SIGCONT");
    }
    for (const tab of [light, dark])
      await tab.page.locator(".link-notice").waitFor({ state: "detached", timeout: 30_000 });
    // Once the application is gone, its pages say that it cannot be reached.
    await app.stop();
    for (const tab of [light, dark]) await notice(tab, "unreachable").waitFor({ timeout: 30_000 });
    await light.page.screenshot({ path: path.join(SHOTS, "link-unreachable-en-light.png") });
    await dark.page.screenshot({ path: path.join(SHOTS, "link-unreachable-ja-dark.png") });
  });
});
