// Builds a small Claude Code home in a temporary directory for the browser
// tests: two projects, one of them with more sessions than one page holds, a
// session with every kind of block, a hostile one, and a long one.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

// A 64×40 two-colour PNG, made here so the screenshots show a real image.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function pngBase64(w, h) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      const stripe = ((x >> 3) + (y >> 3)) % 2 === 0;
      raw.set(stripe ? [47, 111, 235] : [250, 200, 60], o);
    }
  }
  const sig = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([
    sig,
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]).toString("base64");
}
const PNG = pngBase64(64, 40);

const line = (o) => JSON.stringify(o) + "\n";

function user(uuid, ts, content, extra = {}) {
  return line({ type: "user", uuid, timestamp: ts, cwd: "/work/alpha", message: { role: "user", content }, ...extra });
}
function assistant(uuid, ts, content, extra = {}) {
  return line({
    type: "assistant",
    uuid,
    timestamp: ts,
    cwd: "/work/alpha",
    message: { role: "assistant", model: "claude-sonnet-4-5", content, stop_reason: "end_turn" },
    ...extra,
  });
}
const title = (t) => line({ type: "custom-title", customTitle: t });

export const RICH = "11111111-1111-4111-8111-111111111111";
export const HOSTILE = "22222222-2222-4222-8222-222222222222";
export const LONG = "33333333-3333-4333-8333-333333333333";
export const LONG_COUNT = 3000;
export const BETA_SESSIONS = 60;

function richSession() {
  return (
    title("Rich fixture") +
    user("u1", "2026-01-02T10:00:00Z", 'Please make `main` return **one**. The notes are in @"/work/alpha/notes.md"') +
    assistant("a1", "2026-01-02T10:00:05Z", [
      { type: "thinking", thinking: "The user wants a one-line change." },
      { type: "text", text: "Let me look.\n\n- first\n- second" },
      { type: "tool_use", id: "toolu_bash", name: "Bash", input: { command: "cat main.c" } },
    ]) +
    user("u2", "2026-01-02T10:00:06Z", [
      { type: "tool_result", tool_use_id: "toolu_bash", content: "int main() { return 0; }" },
    ]) +
    assistant("a2", "2026-01-02T10:00:09Z", [
      { type: "tool_use", id: "toolu_edit", name: "Edit", input: { file_path: "/work/alpha/main.c" } },
    ]) +
    user(
      "u3",
      "2026-01-02T10:00:10Z",
      [{ type: "tool_result", tool_use_id: "toolu_edit", content: "The file was updated." }],
      {
        toolUseResult: {
          filePath: "/work/alpha/main.c",
          structuredPatch: [
            { oldStart: 98, newStart: 98, lines: [" int main() {", "-  return 0;", "+  return 1;", " }"] },
          ],
        },
      },
    ) +
    user("u4", "2026-01-02T10:01:00Z", [
      { type: "text", text: "Here is a screenshot: [Image #1]" },
      { type: "image", source: { type: "base64", media_type: "image/png", data: PNG } },
    ]) +
    assistant("a3", "2026-01-02T10:01:05Z", [{ type: "text", text: "Side work in a sub-chain." }], {
      isSidechain: true,
    }) +
    line({
      type: "system",
      subtype: "local_command",
      uuid: "s1",
      timestamp: "2026-01-02T10:02:00Z",
      content: "<local-command-stdout>build ok</local-command-stdout>",
    }) +
    user("u5", "2026-01-02T10:03:00Z", "Summary of the earlier conversation.", { isCompactSummary: true }) +
    assistant("a4", "2026-01-02T10:03:05Z", [{ type: "text", text: "Done: `main` now returns 1." }])
  );
}

function hostileSession() {
  const evil =
    '<script>window.__pwned = "script"</script>\n\n' +
    '<img src="x" onerror="window.__pwned = \'img\'">\n\n' +
    "[x](javascript:window.__pwned='link')\n\n" +
    '<a href="https://example.invalid/">away</a> and [remote](https://example.invalid/page)\n\n' +
    "![remote image](https://example.invalid/i.png)";
  return (
    title("Hostile fixture") +
    user("h1", "2026-01-03T09:00:00Z", evil) +
    assistant("h2", "2026-01-03T09:00:05Z", [{ type: "text", text: evil }]) +
    // Markup the Markdown parser would nest or backtrack on without bound.
    user("h3", "2026-01-03T09:01:00Z", ">".repeat(10_000) + " deep quote") +
    assistant("h4", "2026-01-03T09:01:05Z", [{ type: "text", text: "*".repeat(20_000) }]) +
    assistant("h5", "2026-01-03T09:01:06Z", [{ type: "text", text: "x" + "*".repeat(20_000) + "x stars" }]) +
    assistant("h6", "2026-01-03T09:01:07Z", [{ type: "text", text: "[a](".repeat(1000) + " links" }])
  );
}

function longSession() {
  let s = title("Long fixture");
  for (let i = 0; i < LONG_COUNT; i++) {
    const ts = new Date(Date.UTC(2026, 0, 4, 0, 0, i)).toISOString();
    s +=
      i % 2 === 0
        ? user("l" + i, ts, `Question ${i}: ` + "words ".repeat(1 + (i % 40)))
        : assistant("l" + i, ts, [{ type: "text", text: `Answer ${i}.` }]);
  }
  return s;
}

/** Creates the home and returns its path. */
export function buildHome(root) {
  const projects = path.join(root, ".claude", "projects");
  const alpha = path.join(projects, "-work-alpha");
  const beta = path.join(projects, "-work-beta");
  fs.mkdirSync(alpha, { recursive: true });
  fs.mkdirSync(beta, { recursive: true });
  const write = (dir, id, text, mtimeSec) => {
    const f = path.join(dir, id + ".jsonl");
    fs.writeFileSync(f, text);
    fs.utimesSync(f, mtimeSec, mtimeSec);
  };
  const base = 1_767_225_600; // 2026-01-01
  write(alpha, RICH, richSession(), base + 3000);
  write(alpha, HOSTILE, hostileSession(), base + 2000);
  write(alpha, LONG, longSession(), base + 1000);
  for (let i = 0; i < BETA_SESSIONS; i++) {
    const id = `44444444-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const text =
      title(`Beta session ${String(i).padStart(2, "0")}`) +
      line({
        type: "user",
        uuid: "b" + i,
        timestamp: "2026-01-05T00:00:00Z",
        cwd: "/work/beta",
        message: { role: "user", content: "Hello " + i },
      });
    write(beta, id, text, base + 10_000 - i);
  }
  return root;
}

/** Makes `ws` a workspace of Claude Code's history in `home`, which the Tools screen can
 * choose: one session there names it as its working folder. Returns `ws`. */
export function addWorkspace(home, ws) {
  fs.mkdirSync(ws, { recursive: true });
  const project = path.join(home, ".claude", "projects", ws.replace(/[^A-Za-z0-9]/g, "-"));
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(
    path.join(project, "55555555-5555-4555-8555-555555555555.jsonl"),
    line({
      type: "user",
      uuid: "w1",
      timestamp: "2026-01-05T00:00:00Z",
      cwd: ws,
      message: { role: "user", content: "hi" },
    }),
  );
  return ws;
}
