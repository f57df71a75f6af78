// Timed run: opens a Claude Code session of 50,000 messages in the real
// reader (loopback front end, Debian's chromium) and reports how long the
// first messages take to appear, how many rows the DOM holds, and the frame
// times while scrolling through it.
//   FENNELWICK_EXE=build/release/fennelwick node bench/open_long_session.mjs [messages]
import fs from "node:fs";
import path from "node:path";
import { startApp, startBrowser, tempDir } from "../e2e/harness.mjs";

const exe = process.env.FENNELWICK_EXE;
if (!exe) throw new Error("FENNELWICK_EXE must name the fennelwick executable");
const count = Number(process.argv[2] ?? 50_000);

const home = tempDir("fw-bench-home-");
const dir = path.join(home, ".claude", "projects", "-work-big");
fs.mkdirSync(dir, { recursive: true });
const id = "55555555-5555-4555-8555-555555555555";
const out = fs.openSync(path.join(dir, id + ".jsonl"), "w");
fs.writeSync(out, JSON.stringify({ type: "custom-title", customTitle: "Big session" }) + "\n");
for (let i = 0; i < count; i++) {
  const ts = new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
  let rec;
  if (i % 4 === 0) {
    rec = {
      type: "user",
      uuid: "u" + i,
      timestamp: ts,
      cwd: "/work/big",
      message: { role: "user", content: `Prompt ${i}: ` + "please look at this ".repeat(1 + (i % 20)) },
    };
  } else if (i % 4 === 1) {
    rec = {
      type: "assistant",
      uuid: "a" + i,
      timestamp: ts,
      message: {
        role: "assistant",
        model: "claude-sonnet-4-5",
        content: [
          { type: "text", text: `Reply ${i} with **bold**, \`code\` and a list:\n\n- one\n- two` },
          { type: "tool_use", id: "t" + i, name: "Bash", input: { command: "ls -la" } },
        ],
      },
    };
  } else if (i % 4 === 2) {
    rec = {
      type: "user",
      uuid: "r" + i,
      timestamp: ts,
      message: {
        role: "user",
        content: [{ type: "tool_result", tool_use_id: "t" + (i - 1), content: "file\n".repeat(1 + (i % 30)) }],
      },
    };
  } else {
    rec = {
      type: "assistant",
      uuid: "b" + i,
      timestamp: ts,
      message: {
        role: "assistant",
        model: "claude-sonnet-4-5",
        content: [{ type: "text", text: "Done. " + "More words here. ".repeat(1 + (i % 15)) }],
      },
    };
  }
  fs.writeSync(out, JSON.stringify(rec) + "\n");
}
fs.closeSync(out);

const app = await startApp(exe, home);
const browser = await startBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.goto(app.url);
  await page.click('.project-main[data-dir="-work-big"]');
  await page.waitForSelector(".session");
  const t0 = Date.now();
  await page.click(`.session[data-path$="/${id}.jsonl"] button`);
  await page.waitForSelector(".transcript .msg, .transcript .error-line", { timeout: 120_000 });
  const err = await page.locator(".transcript .error-line").count();
  if (err) throw new Error("read failed: " + (await page.locator(".transcript .error-line").textContent()));
  const openMs = Date.now() - t0;
  const frames = await page.evaluate(async () => {
    const el = document.querySelector(".vlist");
    const times = [];
    for (let k = 0; k < 300; k++) {
      const t = performance.now();
      el.scrollTop += 400;
      await new Promise((r) => requestAnimationFrame(() => r()));
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return { median: times[150], p95: times[285], max: times[299], rows: document.querySelectorAll(".msg").length };
  });
  const jumpT = Date.now();
  await page.click('button[aria-label="Go to last message"]');
  await page.waitForFunction(
    (n) => [...document.querySelectorAll(".msg")].some((m) => Number(m.getAttribute("data-msg-index")) >= n - 2),
    count,
  );
  const jumpMs = Date.now() - jumpT;
  const shown = await page.locator(".transcript .count").textContent();
  console.log(`messages in session: ${shown}`);
  console.log(`open (click to first rows drawn): ${openMs} ms`);
  console.log(`rows in the DOM while scrolling: ${frames.rows}`);
  console.log(
    `frame while scrolling 400 px per frame: median ${frames.median.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, max ${frames.max.toFixed(1)} ms`,
  );
  console.log(`jump to the last message: ${jumpMs} ms`);
} finally {
  await browser.close();
  await app.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
