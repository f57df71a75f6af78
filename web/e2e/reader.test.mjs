// End-to-end tests of the session reader: the real executable, its loopback
// front end, a fixture home and Debian's chromium.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";
import { BETA_SESSIONS, HOSTILE, LONG, LONG_COUNT, RICH, buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");

let session, page;
let ipc; // commands that reached the backend, with their arguments
let pageErrors;

const sessionRow = (id) => `.session[data-path$="/${id}.jsonl"] button`;
const transcript = (id) => `.transcript[data-path$="/${id}.jsonl"]`;

async function openSession(project, id) {
  await page.click(`.project-main[data-dir="${project}"]`);
  await page.click(sessionRow(id));
  await page.waitForSelector(`${transcript(id)} .msg`);
}

before(async () => {
  session = await launch(buildHome(tempDir("fw-home-")));
  ({ page, ipc, pageErrors } = session);
  await page.waitForSelector(".project");
});

after(async () => {
  await session?.close();
});

describe("session reader", () => {
  test("lists the projects of the fixture home", async () => {
    const dirs = await page.$$eval(".project-main", (els) => els.map((e) => e.getAttribute("data-dir")));
    assert.deepEqual([...dirs].sort(), ["-work-alpha", "-work-beta"]);
    const first = ipc.find((c) => c.command === "list_projects");
    assert.deepEqual(first.args, { agent: "claude", includeCodexInternal: false, includeCodexArchived: true });
  });

  test("pages the sessions of a project 50 at a time", async () => {
    await page.click('.project-main[data-dir="-work-beta"]');
    await page.waitForSelector(".session");
    // only the rows in sight are drawn; the list's end coming into sight asks for the next page
    await page.waitForFunction(() => document.querySelector(".session-title")?.textContent === "Beta session 00");
    await page.waitForFunction(
      (last) => {
        const list = document.querySelector(".sessions .vlist");
        list.scrollTop = list.scrollHeight;
        return [...document.querySelectorAll(".session-title")].some((e) => e.textContent === last);
      },
      `Beta session ${BETA_SESSIONS - 1}`,
    );
    const pages = ipc
      .filter((c) => c.command === "list_sessions" && c.args.projectKey === "-work-beta")
      .map((c) => [c.args.offset, c.args.limit]);
    assert.deepEqual(pages, [
      [0, 50],
      [50, 50],
    ]);
    const titles = await page.$$eval(".session-title", (els) => els.map((e) => e.textContent));
    assert.equal(titles.at(-1), `Beta session ${BETA_SESSIONS - 1}`);
    assert.ok(titles.length < BETA_SESSIONS, "rows out of sight are not drawn");
  });

  test("opens a session and renders its blocks", async () => {
    await openSession("-work-alpha", RICH);
    const t = page.locator(transcript(RICH));
    const read = ipc.filter((c) => c.command === "read_session").at(-1);
    assert.deepEqual(Object.keys(read.args).sort(), ["agent", "path"]);
    assert.equal(await t.locator(".md strong", { hasText: "one" }).count(), 1);
    assert.equal(await t.locator(".md li").count(), 2);
    assert.equal(await t.locator("details.thinking").count(), 1);
    const bash = t.locator(".tool", { hasText: "Bash" });
    await bash.locator(".tool-head").click();
    await bash.locator(".tool-result pre", { hasText: "return 0" }).waitFor();
    // the paired result is shown once, inside its call
    assert.equal(await t.locator(".tool.orphan").count(), 0);
    assert.equal(await t.locator(".diff-del", { hasText: "return 0;" }).count(), 1);
    assert.equal(await t.locator(".diff-add", { hasText: "return 1;" }).count(), 1);
    // Line numbers of several digits stay on one line each.
    const wrapped = await t.locator(".diff-hunk .ln").evaluateAll((cells) =>
      cells
        .filter((c) => c.textContent !== "")
        .filter((c) => {
          const r = document.createRange();
          r.selectNodeContents(c);
          return r.getClientRects().length !== 1;
        })
        .map((c) => c.textContent),
    );
    assert.deepEqual(wrapped, []);
    assert.deepEqual(await t.locator(".diff-del .ln").allTextContents(), ["99", ""]);
    assert.match(await t.locator(".image img").getAttribute("src"), /^data:image\/png;base64,/);
    assert.equal(await t.locator(".image figcaption").textContent(), "[Image #1]");
    assert.equal(await t.locator(".file-ref", { hasText: "/work/alpha/notes.md" }).count(), 1);
    assert.equal(await t.locator(".msg.sidechain").count(), 1);
    assert.equal(await t.locator(".msg.meta").count(), 2);
    assert.equal(await t.locator(".msg-head .model", { hasText: "claude-sonnet-4-5" }).first().count(), 1);
  });

  test("runs nothing from a hostile transcript and never leaves the page", async () => {
    await openSession("-work-alpha", HOSTILE);
    const t = page.locator(transcript(HOSTILE));
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await t.locator("script").count(), 0);
    assert.equal(await t.locator("img").count(), 0);
    assert.equal(await t.locator("[onerror]").count(), 0);
    assert.equal(await t.locator("a[href]").count(), 0);
    // the markup is shown as text
    assert.equal(await t.locator(".md", { hasText: "<script>" }).count(), 2);
    const before = page.url();
    for (const link of await t.locator(".md-link").all()) await link.click();
    await page.waitForTimeout(200);
    assert.equal(page.url(), before);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("draws messages the Markdown parser cannot nest or would backtrack on", async () => {
    await openSession("-work-alpha", HOSTILE);
    const t = page.locator(transcript(HOSTILE));
    const deep = t.locator('.msg[data-msg-index="2"]');
    await deep.locator(".md", { hasText: "deep quote" }).waitFor();
    assert.ok((await deep.locator("blockquote").count()) <= 16);
    await t.locator('button[aria-label="Go to last message"]').click();
    await t.locator('.msg[data-msg-index="5"]', { hasText: "links" }).waitFor();
    assert.equal(await t.locator('.msg[data-msg-index="4"] pre.md-plain', { hasText: "x stars" }).count(), 1);
    // The rest of the page is still there.
    assert.ok((await page.locator(".project").count()) > 0);
  });

  test("keeps only the visible part of a long session in the DOM", async () => {
    await openSession("-work-alpha", LONG);
    const t = page.locator(transcript(LONG));
    assert.equal(await t.locator(".count").textContent(), `${LONG_COUNT.toLocaleString("en-US")} entries`);
    assert.ok((await t.locator(".msg").count()) < 100);
    await t.locator('button[aria-label="Go to last message"]').click();
    await page.waitForFunction(
      (sel) => [...document.querySelectorAll(sel + " .msg")].some((m) => m.getAttribute("data-msg-index") === "2999"),
      transcript(LONG),
    );
    assert.ok((await t.locator(".msg").count()) < 100);
  });

  test("keeps the active tab of a full tab bar in view", async () => {
    await page.click('.project-main[data-dir="-work-beta"]');
    const rows = page.locator(".sessions .session button");
    await rows.nth(11).waitFor();
    const inView = () =>
      page.evaluate(() => {
        const on = document.querySelector(".pane.active .tab.on");
        const bar = on.closest(".tabbar").getBoundingClientRect();
        const r = on.getBoundingClientRect();
        return r.left >= bar.left - 1 && r.right <= bar.right + 1;
      });
    for (let i = 0; i < 12; i++) await rows.nth(i).click();
    assert.ok(await page.evaluate(() => document.querySelector(".pane.active .tabbar").scrollWidth > 1200));
    assert.equal(await inView(), true);
    // Only the tab bar scrolled: the window's own layout did not move.
    assert.deepEqual(
      await page.evaluate(() => [
        document.querySelector(".app").scrollLeft,
        document.querySelector(".main").scrollLeft,
      ]),
      [0, 0],
    );
    await rows.nth(0).click();
    await page.locator(".pane.active .tab.on", { hasText: "Beta session 00" }).waitFor();
    assert.equal(await inView(), true);
  });

  test("draws its icons and carries the application icon", async () => {
    const glyphs = await page.$$eval("button.icon", (els) =>
      els.filter((b) => !b.querySelector("svg") || b.textContent.trim() !== "").map((b) => b.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(glyphs, []);
    assert.match(await page.getAttribute('link[rel="icon"]', "href"), /^\/page\/[0-9a-f]{32}\/app-icon\.png$/);
    const icon = await page.evaluate(async () => {
      const r = await fetch("/app-icon.png");
      const bitmap = await createImageBitmap(await r.blob());
      return [r.headers.get("content-type"), bitmap.width, bitmap.height];
    });
    assert.deepEqual(icon, ["image/png", 256, 256]);
  });

  test("shows its notice, not a blank page, when opened from a file", async () => {
    const dist = process.env.FENNELWICK_WEB_DIST;
    assert.ok(dist, "FENNELWICK_WEB_DIST must name the built web UI");
    const filePage = await session.browser.context.newPage();
    try {
      await filePage.goto(pathToFileURL(path.join(dist, "index.html")).href);
      await filePage.getByText("请在 Fennelwick 桌面应用中浏览本地会话。").waitFor({ state: "visible" });
      assert.equal(await filePage.title(), "Fennelwick");
      fs.mkdirSync(SHOTS, { recursive: true });
      await filePage.screenshot({ path: path.join(SHOTS, "outside-the-application.png") });
    } finally {
      await filePage.close();
    }
  });

  test("refuses a command outside the gate before it reaches the backend", async () => {
    const message = await page.evaluate(() =>
      window.__fennelwickCall("data_directory", {}).then(
        () => "resolved",
        (e) => e.message,
      ),
    );
    assert.equal(message, "This stage does not offer this operation: data_directory");
    await page.waitForTimeout(100);
    assert.equal(ipc.filter((c) => c.command === "data_directory").length, 0);
  });

  test("shows the read-only notice for actions this build does not offer", async () => {
    await page.locator("button.ro", { hasText: "Rename" }).first().click();
    const toast = page.locator(".toast", { hasText: "This stage offers read-only session browsing." });
    await toast.waitFor();
    await toast.click();
    await toast.waitFor({ state: "detached" });
  });

  test("switches theme and language, and keeps them", async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    await openSession("-work-alpha", RICH);
    await page.click(".settings-button");
    await page.selectOption('select[name="theme"]', "light");
    await page.waitForSelector('html[data-theme="light"]');
    await page.click(".settings-button");
    await page.screenshot({ path: path.join(SHOTS, "reader-light.png") });
    await page.click(".settings-button");
    await page.selectOption('select[name="theme"]', "dark");
    await page.waitForSelector('html[data-theme="dark"]');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(13, 17, 23)");
    await page.click(".settings-button");
    await page.screenshot({ path: path.join(SHOTS, "reader-dark.png") });

    await page.click(".settings-button");
    await page.selectOption('select[name="lang"]', "ja");
    await page.locator(".section", { hasText: "プロジェクト" }).waitFor();
    await page.selectOption('select[name="lang"]', "zh-TW");
    await page.locator(".section", { hasText: "專案" }).waitFor();
    await page.reload();
    await page.waitForSelector(".project");
    await page.locator(".section", { hasText: "專案" }).waitFor();
    await page.waitForSelector('html[data-theme="dark"]');
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem("lang"), localStorage.getItem("theme")]), [
      "zh-TW",
      "dark",
    ]);
    // the saved tab of the current project came back
    await page.waitForSelector(`${transcript(RICH)} .msg`);
  });

  test("looks finished in every theme and language", async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    await openSession("-work-alpha", RICH);
    const shoot = async (theme, lang) => {
      await page.click(".settings-button");
      await page.selectOption('select[name="theme"]', theme);
      await page.selectOption('select[name="lang"]', lang);
      await page.click(".settings-button");
      await page.waitForSelector(".settings", { state: "detached" });
      await page.screenshot({ path: path.join(SHOTS, `reader-${theme}-${lang}.png`) });
    };
    // Nothing in the sidebar's top row reaches past its edge.
    assert.equal(await page.$eval(".sidebar-top", (el) => el.scrollWidth <= el.clientWidth), true);
    for (const theme of ["light", "dark", "system", "codex", "dracula"]) await shoot(theme, "en");
    for (const lang of ["zh", "zh-TW", "ja"]) await shoot("light", lang);
    await shoot("dark", "en");
  });

  test("raised no page errors", () => {
    assert.deepEqual(pageErrors, []);
  });
});
