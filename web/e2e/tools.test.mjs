// End-to-end tests of the Tools screen as a new user meets it: pick a workspace, see both
// agents' MCP servers with their masks, conflicts, shadowing and source errors, preview a
// change, confirm it and see the rescan; a file changed before confirming is refused.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

let session, page, pageErrors, home, ws;

before(async () => {
  home = buildHome(tempDir("fw-tools-"));
  ws = path.join(home, "ws");
  fs.mkdirSync(ws, { recursive: true });
  const project = path.join(home, ".claude", "projects", ws.replace(/[^A-Za-z0-9]/g, "-"));
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(
    path.join(project, "55555555-5555-4555-8555-555555555555.jsonl"),
    JSON.stringify({
      type: "user",
      uuid: "w1",
      timestamp: "2026-01-05T00:00:00Z",
      cwd: ws,
      message: { role: "user", content: "hi" },
    }) + "\n",
  );
  fs.writeFileSync(
    path.join(home, ".claude.json"),
    JSON.stringify(
      {
        theme: "dark",
        mcpServers: {
          fetch: { command: "npx", args: ["fetcher"], env: { API_TOKEN: "s3cr3t-value" } },
          remote: { url: "https://user:hunter2@example.com/mcp?api_key=abc" },
        },
      },
      null,
      2,
    ),
  );
  fs.writeFileSync(path.join(ws, ".mcp.json"), JSON.stringify({ mcpServers: { fetch: { command: "uvx" } } }));
  fs.mkdirSync(path.join(home, ".codex"), { recursive: true });
  fs.writeFileSync(
    path.join(home, ".codex", "config.toml"),
    '# my settings\nmodel = "o3"\n\n[mcp_servers.fetch]\ncommand = "docker"\nenabled = false\n',
  );
  fs.mkdirSync(path.join(ws, ".codex"), { recursive: true });
  fs.writeFileSync(path.join(ws, ".codex", "config.toml"), "broken = [");
  session = await launch(home);
  ({ page, pageErrors } = session);
  await page.waitForSelector(".project");
});

after(async () => {
  await session?.close();
});

const entry = (name) => `.mcp-entry[data-name="${name}"]`;

describe("tools screen", () => {
  test("a picked workspace shows both agents' servers with masks, conflicts, shadowing and errors", async () => {
    await page.click("button.tools-open");
    await page.waitForSelector(".mcp-panel");
    await page.selectOption(".tools-project", ws);
    await page.waitForSelector(".source-error");
    const text = await page.textContent(".tools-screen");
    assert.ok(!text.includes("s3cr3t-value"), "no raw variable value");
    assert.ok(!text.includes("hunter2") && !text.includes("abc"), "no raw URL secret");
    assert.match(text, /API_TOKEN=••••/);
    assert.match(text, /user:••••@example\.com/);
    assert.match(text, /不是合法的 TOML/);
    assert.ok(await page.isVisible(`${entry("fetch")}.conflict`));
    assert.equal(await page.locator(`${entry("fetch")} li.shadowed`).count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("toolsProject:v1")), ws);
  });

  test("a previewed put is confirmed, written in place and rescanned", async () => {
    await page.fill('.mcp-form input[name="name"]', "added");
    await page.fill('.mcp-form input[name="command"]', "node");
    await page.fill('.mcp-form textarea[name="args"]', "server.js\n--port=1");
    await page.click('.mcp-form button[type="submit"]');
    await page.waitForSelector(".mcp-confirm .step");
    assert.match(await page.textContent(".mcp-confirm"), /node server\.js --port=1/);
    await page.click(".mcp-confirm button.confirm");
    await page.waitForSelector(entry("added"));
    assert.match(await page.textContent(".tools-message"), /saved/i);
    const written = fs.readFileSync(path.join(home, ".claude.json"), "utf8");
    assert.ok(written.startsWith('{\n  "theme": "dark",\n  "mcpServers": {'));
    assert.equal(JSON.parse(written).mcpServers.added.command, "node");
    assert.ok(fs.existsSync(path.join(home, ".claude.json.bak")));
  });

  test("a file changed before confirming is refused with the ticket message", async () => {
    await page.fill('.mcp-form input[name="name"]', "late");
    await page.fill('.mcp-form input[name="command"]', "node");
    await page.click('.mcp-form button[type="submit"]');
    await page.waitForSelector(".mcp-confirm .step");
    const file = path.join(home, ".claude.json");
    fs.writeFileSync(file, fs.readFileSync(file, "utf8") + "\n");
    await page.click(".mcp-confirm button.confirm");
    await page.waitForFunction(() =>
      document.querySelector(".tools-message")?.textContent?.includes("no longer match the approved preview"),
    );
    assert.ok(!(await page.isVisible(entry("late"))));
  });

  test("a Codex server is switched on through the same preview", async () => {
    await page.click(`${entry("fetch")} li:has-text("Codex") button:has-text("Enable")`);
    await page.waitForSelector(".mcp-confirm .step");
    await page.click(".mcp-confirm button.confirm");
    await page.waitForFunction(() => document.querySelector(".tools-message")?.textContent?.includes("saved"));
    const toml = fs.readFileSync(path.join(home, ".codex", "config.toml"), "utf8");
    assert.ok(toml.startsWith('# my settings\nmodel = "o3"\n'));
    assert.match(toml, /enabled = true/);
    assert.deepEqual(pageErrors, []);
  });
});
