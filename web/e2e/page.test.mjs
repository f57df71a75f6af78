// End-to-end checks of the page as a user meets it: first launch without a
// history, the settings popover, the sidebar's height, a split pane's toolbar
// and the statistics screen at 1280×800, in Japanese and a dark theme.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { LONG, RICH, buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, name) });

describe("first launch without a history", () => {
  let session;
  let home;
  before(async () => {
    home = tempDir("fw-empty-");
    session = await launch(home);
    await session.page.setViewportSize({ width: 1280, height: 800 });
  });
  after(async () => {
    await session?.close();
  });

  test("says where it looked and which variables move those places", async () => {
    const { page } = session;
    const notice = page.locator(".no-projects");
    await notice.locator(".homes").waitFor();
    const text = await notice.innerText();
    assert.match(text, /No projects found/);
    assert.ok(text.includes(path.join(home, ".claude", "projects")), text);
    assert.ok(text.includes(path.join(home, ".codex")), text);
    assert.match(text, /CLAUDE_CONFIG_DIR/);
    assert.match(text, /CODEX_HOME/);
    fs.mkdirSync(SHOTS, { recursive: true });
    await shot(page, "first-launch-en.png");
  });
});

describe("reader and statistics at 1280×800", () => {
  let session, page, pageErrors;
  before(async () => {
    const home = buildHome(tempDir("fw-page-"));
    // Enough projects to need more room than a fixed box gives them.
    for (let i = 0; i < 16; i++) {
      const dir = path.join(home, ".claude", "projects", `-home-dev-work-proj${i}-client-application`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(
        path.join(dir, `66666666-0000-4000-8000-${String(i).padStart(12, "0")}.jsonl`),
        JSON.stringify({
          type: "user",
          uuid: "p" + i,
          timestamp: "2026-01-05T00:00:00Z",
          cwd: `/home/dev/work/proj${i}-client-application`,
          message: { role: "user", content: "hello" },
        }) + "\n",
      );
    }
    session = await launch(home);
    ({ page, pageErrors } = session);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForSelector(".project");
    fs.mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => {
    await session?.close();
  });

  test("the settings popover closes on Escape, outside, and on another screen", async () => {
    const open = async () => {
      await page.click(".settings-button");
      await page.waitForSelector(".settings");
    };
    const closed = () => page.waitForSelector(".settings", { state: "detached" });
    await open();
    await page.keyboard.press("Escape");
    await closed();
    await open();
    // A press inside keeps it open; one outside closes it.
    await page.click(".settings h3");
    assert.equal(await page.locator(".settings").count(), 1);
    await page.mouse.click(700, 400);
    await closed();
    await open();
    await page.click(".settings-button");
    await closed();
    await open();
    // The popover covers the rail's lower buttons; a change of screen can come
    // from anywhere (a session's statistics, say), so it is made directly.
    await page.dispatchEvent(".stats-button", "click");
    await closed();
    await page.waitForSelector(".stats-head");
    await page.click(".rail-button >> nth=0");
  });

  test("the project list uses the window's height", async () => {
    await page.waitForSelector(".projects .project");
    const height = () => page.$eval(".projects", (el) => el.getBoundingClientRect().height);
    const at800 = await height();
    assert.ok(at800 > 280, `projects list ${at800}px high at 800`);
    await page.setViewportSize({ width: 1920, height: 1080 });
    const at1080 = await height();
    assert.ok(at1080 > at800 + 100, `projects list ${at1080}px high at 1080`);
    // The sessions keep a good share of the window.
    assert.ok((await page.$eval(".sessions", (el) => el.getBoundingClientRect().height)) > 300);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("a split pane keeps its toolbar on one row, every action readable and its count, in English and Japanese", async () => {
    for (const lang of ["en", "ja"]) {
      await page.evaluate((l) => {
        localStorage.setItem("lang", l);
        localStorage.setItem("theme", "dark");
      }, lang);
      await page.reload();
      await page.click('.project-main[data-dir="-work-alpha"]');
      await page.click(`.session[data-path$="/${RICH}.jsonl"] button`);
      await page.waitForSelector(".transcript .msg");
      if ((await page.locator(".pane").count()) < 2) {
        await page.click(".tabbar > button.icon >> nth=0");
        await page.waitForFunction(() => document.querySelectorAll(".pane").length === 2);
        await page.click(`.session[data-path$="/${LONG}.jsonl"] button`);
      }
      // The count comes with each pane's messages, which the second pane may still be reading.
      await page.waitForFunction(
        () => document.querySelectorAll(".transcript .transcript-actions .count").length === 2,
      );
      for (const actions of await page.$$(".transcript-actions")) {
        // Every shown control on the same row: their vertical middles agree.
        const middles = await actions.evaluate((el) =>
          [...el.children]
            .map((c) => c.getBoundingClientRect())
            .filter((r) => r.height > 0)
            .map((r) => r.top + r.height / 2),
        );
        assert.ok(Math.max(...middles) - Math.min(...middles) < 4, JSON.stringify(middles));
        // Each action shows its words whole, or only its icon with the words
        // as its tooltip and name: nothing is cut to "R…".
        const unreadable = await actions.evaluate((el) =>
          [...el.querySelectorAll("button")]
            .filter((b) => {
              const label = b.querySelector(".label");
              const words = (label ?? b).textContent.trim();
              const shown = label ? label.getBoundingClientRect().width > 0 : true;
              const whole =
                b.scrollWidth <= b.clientWidth + 1 && (!label || label.scrollWidth <= label.clientWidth + 1);
              const named = (b.title || b.getAttribute("aria-label")) === (words || b.title);
              const inside = b.getBoundingClientRect().right <= el.closest(".transcript").getBoundingClientRect().right;
              return !(inside && (shown ? whole : named && words !== ""));
            })
            .map((b) => b.outerHTML.slice(0, 120)),
        );
        assert.deepEqual(unreadable, [], lang);
        // The count stays in view.
        const count = await actions.$eval(".count", (c) => c.getBoundingClientRect().width);
        assert.ok(count > 0, `${lang}: the count is hidden`);
      }
      // Labels are never broken inside a word: each stays on one line.
      const broken = await page.$$eval(".msg-head .role, .tool-head .tool-name, .transcript-actions button", (els) =>
        els
          .filter((e) => e.getClientRects().length > 1 || e.scrollHeight > e.clientHeight + 2)
          .map((e) => e.textContent),
      );
      assert.deepEqual(broken, []);
      await shot(page, `split-${lang}-dark-1280.png`);
    }
  });

  test("statistics at 1280 show their layout and the whole price error", async () => {
    for (const lang of ["en", "ja"]) {
      await page.evaluate((l) => localStorage.setItem("lang", l), lang);
      await page.reload();
      await page.click(".stats-button");
      await page.waitForSelector(".stats .card-value");
      // Before any figure came: the final width, and no zero that reads as a result.
      const width = await page.$eval(".stats", (el) => el.getBoundingClientRect().width);
      assert.ok(width > 1180, `statistics ${width}px wide`);
      // Prices cannot load here (the catalogue points at a closed port): the
      // reason is shown whole, and no cost reads as free.
      const error = page.locator(".pricing-error");
      await error.waitFor();
      const reason = await error.innerText();
      assert.match(reason, /all pricing sources failed/);
      assert.equal(await error.evaluate((el) => el.scrollWidth <= el.clientWidth), true);
      // A five-digit cost, with the mark of a lower bound in the page's
      // language, stays on one line of the cost card at a legible size: the card
      // draws a figure too wide for it smaller, in proportion (prices cannot load
      // here, so it is set).
      const atLeast = lang === "ja" ? "$12,345.67 以上" : "$12,345.67+";
      const fit = await page.$eval(
        ".card .card-value",
        (v, text) => {
          const was = v.textContent;
          const wasSize = v.style.fontSize;
          v.textContent = text;
          v.style.fontSize = "";
          const size = parseFloat(getComputedStyle(v).fontSize);
          const fitted = v.scrollWidth <= v.clientWidth ? size : (size * v.clientWidth) / v.scrollWidth;
          const oneLine = getComputedStyle(v).whiteSpace === "nowrap";
          v.textContent = was;
          v.style.fontSize = wasSize;
          return { fitted, oneLine };
        },
        atLeast,
      );
      assert.ok(fit.oneLine, `${lang}: the cost card's figure may wrap`);
      assert.ok(fit.fitted >= 14, `${lang}: ${atLeast} fits the cost card only at ${fit.fitted}px`);
      await page.screenshot({ path: path.join(SHOTS, `stats-${lang}-dark-1280.png`), fullPage: true });
      await page.click(".stats-head button.icon");
    }
    assert.deepEqual(pageErrors, []);
  });
});
