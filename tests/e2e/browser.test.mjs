// End-to-end test of the browser front end: starts the application on
// loopback against a temporary home, drives the embedded page in Debian's
// chromium through the page's own bridge, and checks the access rules.
//   node browser.test.mjs <e2e host> <fennelwick> <connection storm>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { appendFileSync, mkdtempSync, rmSync, mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import http from "node:http";
import assert from "node:assert/strict";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [hostBin, appBin, stormBin] = process.argv.slice(2);
const tmp = mkdtempSync(join(tmpdir(), "fennelwick-e2e-"));
const children = new Set();
let passed = 0;
let failed = 0;

function environment(extra) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const home = join(tmp, "home");
  mkdirSync(home, { recursive: true });
  return {
    ...env,
    HOME: home,
    FENNELWICK_TEST_HOME: home,
    FENNELWICK_DATA_DIR: join(tmp, "data"),
    // The review service stays off: these tests are about the front ends.
    FENNELWICK_API_PORT: "0",
    XDG_CONFIG_HOME: join(tmp, "config"),
    // Price downloads go to a closed loopback port: tests never reach the internet.
    FENNELWICK_PRICING_MODELS_API: "https://127.0.0.1:9",
    FENNELWICK_PRICING_CATALOG: "https://127.0.0.1:9",
    ...extra,
  };
}

function start(bin, extra = {}) {
  const child = spawn(bin, [], { env: environment(extra), stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    children.delete(child);
    resolve({ code, signal, stdout, stderr });
  }));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL printed: " + stderr)), 20000);
    child.stdout.on("data", () => {
      const nl = stdout.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(stdout.slice(0, nl));
      }
    });
    exited.then((r) => reject(new Error(`exited early (${r.code}): ${r.stderr}`)));
  });
  return { child, url, exited, output: () => ({ stdout, stderr }) };
}

function request(port, { method = "GET", path = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path, headers }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A Claude Code session of `requests` short requests (a prompt and its answer each) in the
// test's home; returns the number of requests.
function longSession(requests) {
  const dir = join(tmp, "home", ".claude", "projects", "-work-long");
  mkdirSync(dir, { recursive: true });
  const sid = "3f0c9a52-0000-4000-8000-000000000077";
  const lines = [];
  let parent = null;
  for (let i = 0; i < requests; i++) {
    const ts = new Date(Date.UTC(2025, 5, 10) + i * 2000).toISOString();
    const head = (type, uuid) =>
      `{"parentUuid":${parent ? `"${parent}"` : "null"},"isSidechain":false,"userType":"external","cwd":"/work/long",` +
      `"sessionId":"${sid}","version":"2.0.14","gitBranch":"main","type":"${type}","uuid":"${uuid}","timestamp":"${ts}",`;
    lines.push(head("user", `u${i}`) + `"message":{"role":"user","content":"question ${i}"}}`);
    parent = `u${i}`;
    lines.push(
      head("assistant", `a${i}`) +
        `"message":{"id":"msg_${i}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",` +
        `"content":[{"type":"text","text":"answer ${i}"}],"stop_reason":"end_turn","stop_sequence":null,` +
        `"usage":{"input_tokens":10,"output_tokens":5}},"requestId":"req_${i}"}`,
    );
    parent = `a${i}`;
  }
  writeFileSync(join(dir, sid + ".jsonl"), lines.join("\n") + "\n");
  return requests;
}

// Sessions in projects of their own, older than the others so that the long one stays the
// first listed: `shaped` in the shape of a real one (each prompt answered by a few requests,
// each calling a tool and given its result), and `tall`, whose prompts carry 46 images each,
// taken to be 200 px high until drawn, so that its rows are estimated at some 20 M px in 11 MB.
function ownSession(name, sid, records) {
  const dir = join(tmp, "home", ".claude", "projects", "-work-" + name);
  mkdirSync(dir, { recursive: true });
  let parent = null;
  const lines = records.map(([type, uuid, body], i) => {
    const ts = new Date(Date.UTC(2025, 5, 10) + i * 1500).toISOString();
    const line =
      `{"parentUuid":${parent ? `"${parent}"` : "null"},"isSidechain":false,"userType":"external","cwd":"/work/${name}",` +
      `"sessionId":"${sid}","version":"2.0.14","gitBranch":"main","type":"${type}","uuid":"${uuid}","timestamp":"${ts}",${body}}`;
    parent = uuid;
    return line;
  });
  const file = join(dir, sid + ".jsonl");
  writeFileSync(file, lines.join("\n") + "\n");
  utimesSync(file, new Date(Date.UTC(2025, 0, 1)), new Date(Date.UTC(2025, 0, 1)));
  return lines.length;
}
const reply = (i, content, stop) =>
  `"message":{"id":"msg_${i}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929",` +
  `"content":[${content}],"stop_reason":"${stop}","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}},"requestId":"req_${i}"`;
function shapedSession() {
  const records = [];
  for (let req = 0, p = 0; records.length < 470; p++) {
    records.push(["user", `p${p}`, `"message":{"role":"user","content":"prompt ${p}: ${"read the file and check it ".repeat(1 + (p % 5))}"}`]);
    for (let k = 0; k < 2 + (p % 4); k++, req++) {
      const tool = `toolu_${req}`;
      const input = `{"file_path":"/work/shaped/src/f${req}.ts"}`;
      const call = `{"type":"text","text":"Reading f${req}."},{"type":"tool_use","id":"${tool}","name":"Read","input":${input}}`;
      records.push(["assistant", `a${req}`, reply(req, call, "tool_use")]);
      const out = `line ${req}\\n`.repeat(3 + (req % 20));
      records.push([
        "user",
        `r${req}`,
        `"message":{"role":"user","content":[{"tool_use_id":"${tool}","type":"tool_result","content":"${out}"}]},` +
          `"toolUseResult":{"type":"text","file":{"filePath":"/work/shaped/src/f${req}.ts","numLines":3}}`,
      ]);
    }
    records.push(["assistant", `e${req}`, reply(req, `{"type":"text","text":"Done with prompt ${p}."}`, "end_turn")]);
    req++;
  }
  return ownSession("shaped", "3f0c9a52-0000-4000-8000-000000000066", records);
}
function tallSession(prompts) {
  const img = `{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}`;
  const imgs = Array(46).fill(img).join(",");
  const records = [];
  for (let i = 0; i < prompts; i++) {
    records.push(["user", `u${i}`, `"message":{"role":"user","content":[{"type":"text","text":"question ${i}"},${imgs}]}`]);
    records.push(["assistant", `a${i}`, reply(i, `{"type":"text","text":"answer ${i}"}`, "end_turn")]);
  }
  return ownSession("tall", "3f0c9a52-0000-4000-8000-000000000088", records);
}

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err && err.stack ? err.stack : err}`);
  }
}

// Records every failed or refused load of the page's own files (commands and the event stream
// have their own rules) and says when none is in flight: a page left while its icon still loads
// aborts that load itself, which says nothing about the server. The shared worker's script is
// loaded by the browser for every tab, and the page never sees that load end.
function watchFiles(page, failures, prefix = "") {
  const file = (u) => !/^\/(ipc\/|events$)/.test(new URL(u).pathname);
  const worker = (u) => /\/assets\/event_worker[^/]*\.js$/.test(new URL(u).pathname);
  const inFlight = new Set();
  page.on("request", (r) => file(r.url()) && !worker(r.url()) && inFlight.add(r));
  page.on("requestfinished", (r) => inFlight.delete(r));
  page.on("response", (r) => file(r.url()) && r.status() !== 200 && failures.push(`${prefix}${r.status()} ${r.url()}`));
  page.on("requestfailed", (r) => {
    if (!file(r.url())) return;
    inFlight.delete(r);
    failures.push(`${prefix}failed ${r.failure()?.errorText} ${r.url()}`);
  });
  return async () => {
    for (let i = 0; i < 200 && inFlight.size > 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
    assert.deepEqual([...inFlight].map((r) => r.url()), [], "the page's files end loading");
  };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("timed out: " + what)), ms))),
  ]).finally(() => clearTimeout(timer));
}

// Two sessions of one project, for the tabs that follow them.
const liveDir = join(tmp, "home", ".claude", "projects", "-w-live");
const liveSession = (n) => join(liveDir, `5b0c6d1e-0000-4000-8000-00000000000${n}.jsonl`);
function userLine(n, i) {
  return JSON.stringify({
    type: "user",
    cwd: "/w/live",
    sessionId: `5b0c6d1e-0000-4000-8000-00000000000${n}`,
    uuid: `u${n}-${i}`,
    parentUuid: i ? `u${n}-${i - 1}` : null,
    timestamp: `2026-01-0${n}T10:00:0${i}.000Z`,
    message: { role: "user", content: `entry ${i} of session ${n}` },
  }) + "\n";
}
mkdirSync(liveDir, { recursive: true });
for (const n of [1, 2]) writeFileSync(liveSession(n), [0, 1, 2].map((i) => userLine(n, i)).join(""));

async function main() {
  // The page lists projects once, as it opens: the session is there before.
  const requests = longSession(6000);
  shapedSession();
  tallSession(2200);
  const app = start(hostBin, { FENNELWICK_LISTEN: "127.0.0.1:0" });
  const url = await app.url;
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})$/.exec(url);

  await check("prints one loopback URL with a 64-hex token", () => {
    assert.ok(match, url);
  });
  if (!match) throw new Error("cannot go on without the URL");
  const port = Number(match[1]);
  const token = match[2];
  const auth = { Authorization: `Bearer ${token}` };
  const call = (command, args, headers = {}) =>
    request(port, { method: "POST", path: `/ipc/${command}`, headers: { ...auth, ...headers }, body: JSON.stringify(args) });

  await check("commands and events without the token are refused with 401; assets need none", async () => {
    assert.equal((await request(port, { path: "/events" })).status, 401);
    assert.equal((await request(port, { path: "/?token=" + "0".repeat(64) })).status, 401);
    const r = await request(port, { method: "POST", path: "/ipc/data_directory", body: "{}" });
    assert.equal(r.status, 401);
    assert.equal(JSON.parse(r.body), "Unauthorized");
    const wrong = { Authorization: "Bearer " + token.slice(1) };
    assert.equal((await request(port, { method: "POST", path: "/ipc/data_directory", headers: wrong, body: "{}" })).status, 401);
    assert.equal((await request(port, { path: "/events", headers: { Cookie: `fennelwick_token=${token}` } })).status, 401);
    const page = await request(port, { path: "/" });
    assert.equal(page.status, 200);
    assert.equal(page.headers["set-cookie"], undefined);
  });

  await check("the token address answers the page itself: no redirect, no cookie", async () => {
    for (const path of [`/?token=${token}`, `//evil.example/x?token=${token}`, `/some/screen?token=${token}`]) {
      const r = await request(port, { path });
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.location, undefined, path);
      assert.equal(r.headers["set-cookie"], undefined, path);
      assert.equal(r.headers["cache-control"], "no-store", path);
      assert.equal(r.headers["referrer-policy"], "no-referrer", path);
    }
  });

  await check("a flood of header lines is cut off with 431", async () => {
    const lines = Array.from({ length: 400 }, (_, i) => [`X-Flood-${i}`, "a".repeat(100)]);
    const r = await request(port, { path: "/", headers: Object.fromEntries(lines) });
    assert.equal(r.status, 431);
  });

  await check("a foreign Host or Origin is refused with 403", async () => {
    assert.equal((await call("data_directory", {}, { Host: `evil.example:${port}` })).status, 403);
    assert.equal((await call("data_directory", {}, { Host: `127.0.0.1:${port + 1}` })).status, 403);
    assert.equal((await call("data_directory", {}, { Origin: "http://evil.example" })).status, 403);
    assert.equal((await call("data_directory", {}, { Host: `localhost:${port}`, Origin: `http://localhost:${port}` })).status, 200);
  });

  await check("commands answer 200 with JSON or 400 with the message", async () => {
    const ok = await call("data_directory", { ignored: true });
    assert.equal(ok.status, 200);
    assert.match(ok.headers["content-type"], /application\/json/);
    assert.equal(JSON.parse(ok.body), join(tmp, "data"));
    const bad = await call("local_video_poster", {});
    assert.equal(bad.status, 400);
    assert.equal(JSON.parse(bad.body), "Local video previews are unavailable in R7");
    assert.equal(JSON.parse((await call("no_such_command", {})).body), "Command no_such_command not found");
  });

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const response = await page.goto(url);

    await check("the page keeps the token, takes it off the address and sets no cookie", async () => {
      // The address goes to the page's own root, which proves the token without being it.
      assert.match(new URL(page.url()).pathname, /^\/page\/[0-9a-f]{32}\/$/);
      assert.ok(!page.url().includes(token));
      assert.equal(new URL(page.url()).search, "");
      assert.deepEqual(await context.cookies(), []);
      const csp = response.headers()["content-security-policy"];
      assert.match(csp, /default-src 'self'; script-src 'self'/);
      assert.match(csp, /connect-src 'self'/);
      assert.equal(await page.title(), "Fennelwick");
      await page.waitForFunction(() => !!window.__fennelwickBridge);
    });

    await check("a command round trip through the bridge", async () => {
      const dir = await page.evaluate(() => window.__fennelwickBridge.invoke("data_directory", {}));
      assert.equal(dir, join(tmp, "data"));
    });

    await check("errors reject with the message string", async () => {
      const errors = await page.evaluate(async () => {
        const b = window.__fennelwickBridge;
        const out = [];
        for (const [cmd, args] of [
          ["local_video_poster", { anything: 1 }],
          ["Data_Directory", {}],
          ["e2e_channel", { channel: { __channel__: 7 }, count: -1 }],
          ["e2e_channel", { count: 1 }],
        ]) {
          try {
            await b.invoke(cmd, args);
            out.push("resolved");
          } catch (e) {
            out.push(e);
          }
        }
        return out;
      });
      assert.deepEqual(errors, [
        "Local video previews are unavailable in R7",
        "Command Data_Directory not found",
        "invalid args `count` for command `e2e_channel`: invalid value: integer `-1`, expected u64",
        "invalid args `channel` for command `e2e_channel`: command e2e_channel missing required key channel",
      ]);
    });

    await check("an event reaches listeners of the page", async () => {
      const payload = { text: "事件 \u2028 line", n: 1, nested: [true, null] };
      const got = await withTimeout(page.evaluate(async (payload) => {
        const b = window.__fennelwickBridge;
        const seen = new Promise((resolve) => {
          const off = b.listen("e2e:event", (p) => { off(); resolve(p); });
        });
        await b.invoke("e2e_emit", { event: "e2e:event", payload });
        return seen;
      }, payload), 10000, "event");
      assert.deepEqual(got, payload);
    });

    await check("channel messages reach the channel of the call", async () => {
      const result = await withTimeout(page.evaluate(async () => {
        const b = window.__fennelwickBridge;
        const messages = [];
        let done;
        const all = new Promise((resolve) => (done = resolve));
        const other = new b.Channel(() => messages.push("wrong channel"));
        const channel = new b.Channel((m) => {
          messages.push(m);
          if (messages.length === 3) done();
        });
        const answer = await b.invoke("e2e_channel", { channel, count: 3 });
        await all;
        other.close();
        return { answer, messages };
      }), 10000, "channel messages");
      assert.equal(result.answer, 3);
      assert.deepEqual(result.messages, [
        { index: 0, text: "第0条" },
        { index: 1, text: "第1条" },
        { index: 2, text: "第2条" },
      ]);
    });

    await check("the LLM-request view of a long session draws the requests in sight, at the top and at the end", async () => {
      await page.click(".project-main");
      await page.click(".session button");
      await page.waitForSelector(".transcript .vrow");
      await page.click(".llm-toggle");
      await page.waitForFunction(() => {
        const panel = document.querySelector(".llm-panel");
        return panel && panel.querySelector(".llm-call") && !panel.querySelector(".llm-head > .muted");
      });
      const drawn = () =>
        page.evaluate(() => ({
          ids: [...document.querySelectorAll(".llm-panel .llm-call")].map((e) => e.getAttribute("data-call")),
          nodes: document.querySelectorAll(".llm-panel *").length,
          notice: !!document.querySelector(".llm-panel .partial-notice"),
        }));
      const top = await drawn();
      assert.equal(top.ids[0], "req_0");
      assert.ok(top.ids.length > 3 && top.ids.length < 80, `cards drawn: ${top.ids.length}`);
      assert.ok(top.nodes < 2000, `nodes: ${top.nodes}`);
      assert.equal(top.notice, false);
      await page.evaluate(() => {
        const list = document.querySelector(".llm-panel .vlist");
        list.scrollTop = list.scrollHeight;
      });
      // Rows are measured as they are drawn: the end settles after a few frames.
      await page.waitForFunction(
        (last) => [...document.querySelectorAll(".llm-panel .llm-call")].some((e) => e.getAttribute("data-call") === last),
        `req_${requests - 1}`,
      );
      const end = await drawn();
      assert.ok(end.ids.length < 80, `cards drawn at the end: ${end.ids.length}`);
      assert.ok(!end.ids.includes("req_0"));
      await page.click(".llm-head button");
      await page.waitForFunction(() => !document.querySelector(".llm-panel"));
    });

    await check("one press of End or Home reaches that end of a list, and the thumb stands where the rows are", async () => {
      // What is in sight of a list once it has stopped moving: the rows' indices, the
      // thumb's place on its track, the rows' height beside the one scrolled.
      const settled = async (list) => {
        let last = "";
        for (let i = 0, same = 0; i < 200 && same < 4; i++) {
          await page.waitForTimeout(100);
          const now = await page.evaluate((sel) => {
            const el = document.querySelector(sel);
            const box = el.getBoundingClientRect();
            const shown = [...el.querySelectorAll(".vrow")].filter((r) => {
              const b = r.getBoundingClientRect();
              return b.bottom > box.top + 1 && b.top < box.bottom - 1;
            });
            const idx = shown.map((r) => Number(r.dataset.index));
            const lastRow = shown[shown.length - 1];
            return JSON.stringify({
              first: Math.min(...idx),
              firstTop: shown.length ? Math.round(shown[0].getBoundingClientRect().top - box.top) : null,
              last: Math.max(...idx),
              lastBottom: lastRow ? Math.round(lastRow.getBoundingClientRect().bottom - box.bottom) : null,
              thumb: el.scrollTop / Math.max(1, el.scrollHeight - el.clientHeight),
              rows: Number(el.querySelector(".vlist-inner").dataset.rows),
              rowsHeight: Number(el.querySelector(".vlist-inner").dataset.rowsHeight),
              focused: el.contains(document.activeElement),
            });
          }, list);
          same = now === last ? same + 1 : 0;
          last = now;
        }
        return JSON.parse(last);
      };
      const press = async (list, key) => {
        await page.keyboard.press(key);
        return settled(list);
      };
      const lists = [
        ["shaped", ".transcript .vlist"],
        ["tall", ".transcript .vlist"],
        ["tall", ".llm-panel .vlist"],
      ];
      for (const [project, list] of lists) {
        if (list.startsWith(".transcript")) {
          await page.click(`.project-main[data-dir="-work-${project}"]`);
          await page.click(".session button");
          await page.waitForSelector(`.transcript[data-path*="${project === "tall" ? "0088" : "0066"}"] .vrow`);
        } else {
          await page.click(".llm-toggle");
          await page.waitForSelector(".llm-panel .llm-call");
        }
        // Click in the list, on its margin, as a user does before a key.
        const box = await page.locator(list).boundingBox();
        await page.mouse.click(box.x + 3, box.y + box.height / 2);
        const what = `${project} ${list}`;
        const { focused, rows: count } = await settled(list);
        assert.ok(focused, `${what}: the list has the focus`);
        for (const key of ["End", "Home", "Control+End", "Control+Home"]) {
          const at = await press(list, key);
          if (key.endsWith("End")) {
            assert.equal(at.last, count - 1, `${what}: ${key} shows the last row: ${JSON.stringify(at)}`);
            assert.ok(Math.abs(at.lastBottom) <= 1, `${what}: ${key} puts it at the bottom: ${JSON.stringify(at)}`);
            assert.ok(at.thumb > 0.999, `${what}: ${key} puts the thumb at its end: ${JSON.stringify(at)}`);
          } else {
            assert.equal(at.first, 0, `${what}: ${key} shows the first row: ${JSON.stringify(at)}`);
            assert.equal(at.thumb, 0, `${what}: ${key} puts the thumb at its start`);
          }
        }
        // A page is most of the viewport, also within a row taller than it.
        const moved = (a, b) => (b.first === a.first ? a.firstTop - b.firstTop : b.first > a.first ? Infinity : -1);
        const page1 = await press(list, "PageDown");
        const page2 = await press(list, "PageDown");
        assert.ok(moved(page1, page2) > box.height / 2, `${what}: PageDown moves a page: ${JSON.stringify([page1, page2])}`);
        await press(list, "PageUp");
        const back = await press(list, "PageUp");
        assert.ok(back.first === 0 && back.firstTop === 0, `${what}: PageUp moves back: ${JSON.stringify(back)}`);
      }
      // The transcript taller than an engine paints: a drag of the thumb to a place of its
      // track shows the rows at that place of the list, and the last row at its end.
      await page.click(".llm-head button");
      const list = ".transcript .vlist";
      const tall = await settled(list);
      assert.ok(tall.rowsHeight > 2 ** 24, `the transcript is long enough: ${JSON.stringify(tall)}`);
      for (const to of [0.25, 0.5, 0.75, 1]) {
        await page.evaluate(
          ([sel, to]) => {
            const el = document.querySelector(sel);
            el.scrollTop = to * (el.scrollHeight - el.clientHeight);
          },
          [list, to],
        );
        const at = await settled(list);
        const rows = to === 1 ? at.last / (at.rows - 1) : at.first / at.rows;
        assert.ok(Math.abs(at.thumb - to) < 0.005, `the thumb stays at ${to}: ${JSON.stringify(at)}`);
        assert.ok(Math.abs(rows - to) < 0.02, `the thumb at ${to} shows the rows at ${rows}: ${JSON.stringify(at)}`);
        if (to === 1) assert.ok(Math.abs(at.lastBottom) <= 1, `the last row is at the bottom: ${JSON.stringify(at)}`);
      }
      // Back to the long session, which the page shows in the checks that follow.
      await page.click(`.project-main[data-dir="-work-long"]`);
      await page.click(".session button");
      await page.waitForSelector(`.transcript[data-path*="0077"] .vrow`);
    });

    await check("unknown paths fall back to the page, which still reaches the backend", async () => {
      const r = await page.goto(`http://127.0.0.1:${port}/some/screen`);
      assert.equal(r.status(), 200);
      assert.equal(await page.title(), "Fennelwick");
      await page.waitForFunction(() => !!window.__fennelwickBridge);
      const dir = await page.evaluate(() => window.__fennelwickBridge.invoke("data_directory", {}));
      assert.equal(dir, join(tmp, "data"));
    });

    await check("another process holding every connection without the token does not keep the page from loading whole", async () => {
      // 32 kept-alive connections that ask for the icon again and again, as a local process can.
      const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
      let holding = true;
      const hold = async () => {
        while (holding) {
          const r = await new Promise((resolve) => {
            const req = http.get({ host: "127.0.0.1", port, path: "/app-icon.png", agent }, (res) => {
              res.resume();
              res.on("end", () => resolve(res.statusCode));
            });
            req.on("error", () => resolve(0));
          });
          if (r !== 200) await new Promise((resolve) => setTimeout(resolve, 50));
        }
      };
      const holders = Array.from({ length: 32 }, hold);
      try {
        // The share is full: a request without the token is told to come back.
        let busy = 0;
        for (let i = 0; i < 100 && busy !== 503; i++) {
          busy = (await request(port, { path: "/", headers: { Connection: "close" } })).status;
          if (busy !== 503) await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.equal(busy, 503);
        const fresh = await browser.newContext();
        try {
          const held = await fresh.newPage();
          const failures = [];
          const settled = watchFiles(held, failures);
          for (const go of [() => held.goto(url), () => held.reload()]) {
            await settled();
            await go();
            await held.waitForFunction(() => !!window.__fennelwickBridge);
            const styled = await held.evaluate(() =>
              [...document.styleSheets].some((s) => s.href && s.href.includes("/assets/") && s.cssRules.length > 0),
            );
            assert.ok(styled, "the stylesheet applies");
            const icon = await held.evaluate(async () => (await fetch(document.querySelector('link[rel="icon"]').href)).status);
            assert.equal(icon, 200);
          }
          await settled();
          if (process.env.FENNELWICK_E2E_OUT) {
            mkdirSync(process.env.FENNELWICK_E2E_OUT, { recursive: true });
            await held.screenshot({ path: join(process.env.FENNELWICK_E2E_OUT, "page-beside-held-connections.png") });
          }
          assert.deepEqual(failures, []);
        } finally {
          await fresh.close();
        }
      } finally {
        holding = false;
        await Promise.all(holders);
        agent.destroy();
      }
    });

    await check("another process opening connections again and again does not keep the page from loading", async () => {
      // 200 connections that never send a byte, each reopened at once when the door closes it.
      // A connection closed sooner than 9 s after it opened (the head's deadline is 10 s) was shed.
      const storm = spawn(stormBin, [String(port), "200", "9000"], { stdio: ["pipe", "pipe", "pipe"] });
      children.add(storm);
      let said = "";
      storm.stdout.on("data", (d) => (said += d));
      storm.stderr.on("data", (d) => (said += d));
      const ended = new Promise((resolve) => storm.on("exit", (code) => {
        children.delete(storm);
        resolve(code);
      }));
      const failures = [];
      try {
        await withTimeout(new Promise((resolve) => storm.stdout.on("data", () => said.includes("ready") && resolve())), 10000, "the storm");
        for (let load = 0; load < 5; load++) {
          // A new context opens fresh connections, as a new tab or browser does.
          const fresh = await browser.newContext();
          try {
            const p = await fresh.newPage();
            const settled = watchFiles(p, failures, `load ${load}: `);
            await p.goto(url);
            await p.waitForFunction(() => !!window.__fennelwickBridge);
            const dir = await p.evaluate(() => window.__fennelwickBridge.invoke("data_directory", {}));
            assert.equal(dir, join(tmp, "data"));
            await settled();
          } catch (err) {
            failures.push(`load ${load}: ${String(err && err.message).split("\n")[0]}`);
          } finally {
            await fresh.close();
          }
        }
      } finally {
        storm.stdin.end();
        await withTimeout(ended, 10000, "the storm's end");
      }
      console.log(`# ${said.trim().split("\n").pop()}`);
      assert.deepEqual(failures, []);
      assert.match(said, /, 0 shed by the door/);
    });

    await check("a tab whose session another tab stopped following says so, and follows it again on request", async () => {
      const tabs = await browser.newContext();
      try {
        const open = async (n) => {
          const p = await tabs.newPage();
          await p.goto(url);
          await p.click(".project-main[data-dir='-w-live']");
          await p.click(`li.session[data-path$='00${n}.jsonl'] button`);
          await p.waitForSelector(".transcript .count");
          return p;
        };
        const count = (p) => p.textContent(".transcript .count");
        const first = await open(1);
        assert.equal(await count(first), "3 entries");
        appendFileSync(liveSession(1), userLine(1, 3));
        await first.waitForFunction(() => document.querySelector(".transcript .count")?.textContent === "4 entries");
        assert.equal(await first.$(".follow-notice"), null);

        // The second tab takes the one watch: the first says so rather than stay at 4 entries.
        const second = await open(2);
        await first.waitForSelector(".follow-notice");
        assert.match(await first.textContent(".follow-notice"), /No longer following this session/);
        appendFileSync(liveSession(1), userLine(1, 4));
        await first.click(".follow-notice button");
        await first.waitForFunction(() => document.querySelector(".transcript .count")?.textContent === "5 entries");
        // The session is read again at once; the notice goes when the watch is the tab's again,
        // which a busy machine may answer after the read.
        await first.waitForFunction(() => !document.querySelector(".follow-notice"));
        await second.waitForSelector(".follow-notice");
        // Followed again: what the file gains from now on shows as before.
        appendFileSync(liveSession(1), userLine(1, 5));
        await first.waitForFunction(() => document.querySelector(".transcript .count")?.textContent === "6 entries");
      } finally {
        await tabs.close();
      }
    });

    await check("the page raised no errors", () => assert.deepEqual(pageErrors, []));

    await check("window_exit_app ends the process with status 0", async () => {
      await page.waitForFunction(() => !!window.__fennelwickBridge);
      const answer = await page.evaluate(() => window.__fennelwickBridge.invoke("window_exit_app", {}));
      assert.equal(answer, null);
      const r = await withTimeout(app.exited, 10000, "exit");
      assert.equal(r.code, 0);
      assert.equal(r.stdout.trim().split("\n").length, 1, "one line on standard output");
      assert.ok(!r.stderr.includes(token), "the token is not logged");
    });
  } finally {
    await browser.close();
  }

  await check("the application itself serves on loopback and ends on SIGTERM with status 0", async () => {
    const real = start(appBin, { FENNELWICK_LISTEN: "127.0.0.1:0" });
    const u = await real.url;
    assert.match(u, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
    const p = Number(/:(\d+)\//.exec(u)[1]);
    const t = /token=(.*)$/.exec(u)[1];
    assert.notEqual(t, token, "a fresh token per launch");
    const r = await request(p, { method: "POST", path: "/ipc/pricing_status", headers: { Authorization: `Bearer ${t}` }, body: "{}" });
    assert.equal(r.status, 200);
    real.child.kill("SIGTERM");
    const end = await withTimeout(real.exited, 10000, "exit on SIGTERM");
    assert.equal(end.code, 0);
  });

  await check("a non-loopback listen address is refused with status 2", async () => {
    for (const addr of ["0.0.0.0:0", "192.168.1.10:8080", "example.com:80", "127.0.0.1"]) {
      const bad = start(appBin, { FENNELWICK_LISTEN: addr });
      bad.url.catch(() => {});
      const end = await withTimeout(bad.exited, 10000, "refusal");
      assert.equal(end.code, 2, addr);
      assert.match(end.stderr, /FENNELWICK_LISTEN must name a loopback address/);
    }
  });

  await check("without a display the browser front end is chosen", async () => {
    const headless = start(appBin);
    const u = await headless.url;
    assert.match(u, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
    headless.child.kill("SIGINT");
    assert.equal((await withTimeout(headless.exited, 10000, "exit on SIGINT")).code, 0);
  });
}

try {
  await main();
} catch (err) {
  failed++;
  console.log(`not ok - setup\n${err && err.stack ? err.stack : err}`);
} finally {
  for (const c of children) c.kill("SIGKILL");
  rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
