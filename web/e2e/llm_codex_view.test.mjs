// The LLM-request view of a Codex thread in Debian's chromium, used as a new user would:
// the agent switch, the project, the thread, the view's button, a call opened, the link to
// the call whose tool definitions apply; then the view in Chinese and the dark theme,
// chosen in the settings, with a screenshot. The home is the golden trace fixture: a
// rollout of two turns and a trace bundle of three recorded inferences.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = path.resolve(HERE, "../../tests/fixtures/llm_trace/codex_home");
const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
const THREAD = "11111111-1111-4111-8111-111111111111";
const CWD = "/work/app";

let session, page, ipc, pageErrors, rollout;
const transcript = () => `.transcript[data-path="${rollout}"]`;
const callRow = (id) => `${transcript()} .llm-call[data-call="${id}"]`;

before(async () => {
  const home = tempDir("fw-llm-codex-view-");
  fs.cpSync(FIXTURE, home, { recursive: true });
  rollout = path.join(home, ".codex", "sessions", "2025", "01", "01", `rollout-2025-01-01T00-00-00-${THREAD}.jsonl`);
  session = await launch(home);
  ({ page, ipc, pageErrors } = session);
  await page.waitForSelector(".sidebar");
  await page.click('.agents button[data-agent="codex"]');
  await page.click(`.project-main[data-dir="${CWD}"]`);
  await page.click(`.session[data-path="${rollout}"] button`);
  // The rollout's replies are response items, which the transcript leaves to the
  // request view; its shell call is there.
  await page.locator(`${transcript()} .msg`, { hasText: "shell" }).first().waitFor();
});

after(async () => {
  await session?.close();
});

describe("LLM-request view of a Codex thread", () => {
  test("lists the rollout's calls and the recorded ones, in answer order", async () => {
    await page.click(`${transcript()} .llm-toggle`);
    await page.locator(callRow("inf-3")).waitFor();
    const reads = ipc.filter((c) => c.command === "read_llm_trace").map((c) => c.args);
    assert.deepEqual(reads, [{ agent: "codex", path: rollout }]);
    const files = await page.$$eval(`${transcript()} .llm-file`, (els) => els.map((e) => e.getAttribute("data-file")));
    assert.deepEqual(files, [rollout]);
    const ids = await page.$$eval(`${transcript()} .llm-call`, (els) => els.map((e) => e.getAttribute("data-call")));
    assert.deepEqual(ids, ["resp-3", "inf-1", "inf-2", "inf-3"]);
    const head = (id) => page.locator(`${callRow(id)} .llm-call-head`).innerText();
    assert.match(await head("inf-1"), /shell · completed/);
    assert.match(await head("inf-2"), /Two files: a\.txt and b\.txt\./);
    assert.match(await head("resp-3"), /^1 gap$/m);
  });

  test("shows the opening background and the change of the second turn", async () => {
    const opening = page.locator(`${transcript()} .llm-background.llm-opening`);
    assert.equal(await opening.count(), 1);
    const openingText = await opening.innerText();
    assert.match(openingText, /Opening background/);
    for (const text of ["baseInstructions", "You are a coding agent.", "approval_policy"])
      assert.ok(openingText.includes(text), openingText);
    const later = page.locator(`${transcript()} .llm-background[data-line="10"]`);
    const laterText = await later.innerText();
    assert.match(laterText, /Background at line 10/);
    assert.match(laterText, /u2/);
    assert.equal(await later.locator(".llm-change").count(), 1);
    assert.match(await later.locator(".llm-change").innerText(), /cwd[\s\S]*\/work\/other/);
  });

  test("a call's tool definitions link to the call that sent them, which opens", async () => {
    assert.equal(await page.locator(`${callRow("inf-1")} .llm-tools-link`).count(), 0);
    assert.match(await page.locator(`${callRow("inf-1")} .llm-own-tools`).innerText(), /own tool definitions/);
    const link = page.locator(`${callRow("inf-2")} .llm-tools-link`);
    assert.equal(await link.innerText(), "tool definitions as in call inf-1");
    assert.equal(await link.getAttribute("data-target"), "inf-1");
    // Nothing of a call's inputs is drawn before it is opened.
    assert.equal(await page.locator(`${callRow("inf-1")} .llm-evidence`).count(), 0);
    await link.click();
    const target = page.locator(callRow("inf-1"));
    await page.waitForFunction((sel) => document.querySelector(sel)?.classList.contains("llm-focus"), callRow("inf-1"));
    assert.equal(await target.locator(".llm-call-head").getAttribute("aria-expanded"), "true");
    const inputs = await target.locator(".llm-evidence li").allInnerTexts();
    assert.ok(
      inputs.some((t) => t.includes("Tool definitions") && t.includes('"name": "shell"')),
      inputs.join("\n---\n"),
    );
    assert.ok(
      inputs.some((t) => t.includes("Doc: the build uses ninja.")),
      inputs.join("\n---\n"),
    );
    // The call of the code cell shows the tool it discovered.
    assert.match(await page.locator(`${callRow("inf-3")} .llm-discovered`).innerText(), /mcp__fs__read/);
  });

  test("reads in Chinese with the dark theme", async () => {
    await page.click(".settings-button");
    await page.selectOption('select[name="lang"]', "zh");
    await page.selectOption('select[name="theme"]', "dark");
    await page.click(".settings-button");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.equal(await page.locator(`${callRow("inf-2")} .llm-tools-link`).innerText(), "工具定义同调用 inf-1");
    assert.equal(await page.locator(`${transcript()} .llm-panel h3`).innerText(), "LLM 请求");
    assert.match(await page.locator(`${transcript()} .llm-background.llm-opening`).innerText(), /初始背景/);
    assert.match(await page.locator(`${transcript()} .llm-background[data-line="10"]`).innerText(), /第 10 行的背景/);
    // Text stays readable on the dark background.
    const [fg, bg] = await page.$eval(`${transcript()} .llm-panel`, (el) => {
      const s = getComputedStyle(el);
      let b = s.backgroundColor;
      for (let e = el; e && (b === "rgba(0, 0, 0, 0)" || b === "transparent"); e = e.parentElement)
        b = getComputedStyle(e).backgroundColor;
      return [s.color, b];
    });
    const lum = (c) => {
      const [r, g, b] = c.match(/\d+(\.\d+)?/g).map(Number);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    assert.ok(lum(fg) > lum(bg) + 80, `${fg} on ${bg}`);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, "llm-codex-zh-dark.png"), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
