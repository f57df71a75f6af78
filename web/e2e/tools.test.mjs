// End-to-end tests of the Tools screen as a new user meets it: pick a workspace, see both
// agents' MCP servers with their masks, conflicts, shadowing and source errors, preview a
// change, confirm it and see the rescan; a file changed before confirming is refused. No
// secret of the files (in a URL, an argument, a variable or a string left open) is ever
// on the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { addWorkspace, buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

const SHOTS = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
let session, page, pageErrors, home, ws;

// Every secret the fixture files hold; none may reach the page's text.
const SECRETS = ["s3cr3t-value", "hunter2", "abc", "Sup3rS3cret", "AKIAEXAMPLEKEY", "pa55word", "sk-open-Str1ng"];
const noSecretShown = async () => {
  const text = await page.textContent("body");
  for (const s of SECRETS) assert.ok(!text.includes(s), `no ${s} on the page`);
};
// Whether an element comes to lie inside the window (to a pixel's rounding), so the user
// sees it without scrolling.
const inView = (selector) =>
  page
    .waitForFunction(
      (sel) => {
        const el = document.querySelector(sel);
        const r = el?.getBoundingClientRect();
        return !!r && r.top >= -1 && r.bottom <= window.innerHeight + 1 && r.height > 0;
      },
      selector,
      { timeout: 5000 },
    )
    .then(
      () => true,
      () => false,
    );

before(async () => {
  home = buildHome(tempDir("fw-tools-"));
  ws = addWorkspace(home, path.join(home, "ws"));
  fs.writeFileSync(
    path.join(home, ".claude.json"),
    JSON.stringify(
      {
        theme: "dark",
        mcpServers: {
          fetch: { command: "npx", args: ["fetcher"], env: { API_TOKEN: "s3cr3t-value" } },
          remote: { url: "https://user:hunter2@example.com/mcp?api_key=abc" },
          db: {
            command: "npx",
            args: ["pg", "postgresql://app:Sup3rS3cret@db/x", "--api-key", "AKIAEXAMPLEKEY", "PASSWORD=pa55word"],
          },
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
  fs.writeFileSync(path.join(ws, ".codex", "config.toml"), 'token = "sk-open-Str1ng\n');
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
    await noSecretShown();
    assert.match(text, /API_TOKEN=••••/);
    assert.match(text, /user:••••@example\.com/);
    assert.match(
      await page.textContent(`${entry("db")} code.cmd`),
      /^npx pg postgresql:\/\/app:••••@db\/x --api-key •••• PASSWORD=••••$/,
    );
    assert.match(text, /Not valid TOML: line 1, column \d+: /);
    assert.ok(!text.includes("\u001f"), "no fingerprint shown");
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.locator(".mcp-panel").screenshot({ path: path.join(SHOTS, "tools-mcp-list.png") });
    assert.ok(await page.isVisible(`${entry("fetch")}.conflict`));
    assert.equal(await page.locator(`${entry("fetch")} li.shadowed`).count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("toolsProject:v1")), ws);
  });

  test("a previewed put is confirmed in a dialog in view, written in place, and the form cleared", async () => {
    await page.fill('.mcp-form input[name="name"]', "added");
    await page.fill('.mcp-form input[name="command"]', "node");
    await page.fill('.mcp-form textarea[name="args"]', "server.js\n--port=1");
    await page.fill('.mcp-form textarea[name="env"]', "API_KEY=typed-Sup3rS3cret");
    await page.click('.mcp-form button[type="submit"]');
    await page.waitForSelector(".mcp-confirm .step");
    assert.ok(await inView(".mcp-confirm"), "the confirmation is in view");
    assert.ok(await inView(".mcp-confirm button.confirm"));
    assert.match(await page.textContent(".mcp-confirm"), /node server\.js --port=1 \[env: API_KEY\]/);
    assert.equal(await page.textContent(".mcp-confirm h4"), "Apply these changes?");
    await page.click(".mcp-confirm button.confirm");
    await page.waitForSelector('.mcp-confirm[data-phase="done"]');
    assert.match(await page.textContent(".mcp-confirm .tools-message"), /saved/i);
    // The heading no longer asks once the answer is there.
    assert.equal(await page.textContent(".mcp-confirm h4"), "Changes applied");
    assert.ok(await inView(".mcp-confirm .tools-message"), "the outcome is in view");
    await page.waitForSelector(entry("added"));
    for (const field of [
      'input[name="name"]',
      'input[name="command"]',
      'textarea[name="args"]',
      'textarea[name="env"]',
    ])
      assert.equal(await page.inputValue(`.mcp-form ${field}`), "", `${field} cleared`);
    await page.click(".mcp-confirm button.close-change");
    assert.equal(await page.locator(".mcp-confirm").count(), 0);
    const written = fs.readFileSync(path.join(home, ".claude.json"), "utf8");
    assert.ok(written.startsWith('{\n  "theme": "dark",\n  "mcpServers": {'));
    assert.equal(JSON.parse(written).mcpServers.added.command, "node");
    assert.equal(JSON.parse(written).mcpServers.added.env.API_KEY, "typed-Sup3rS3cret");
    assert.ok(fs.existsSync(path.join(home, ".claude.json.bak")));
  });

  test("an update of a server with secrets shows its command line masked before and after", async () => {
    await page.fill('.mcp-form input[name="name"]', "db");
    await page.fill('.mcp-form input[name="command"]', "npx");
    await page.fill(
      '.mcp-form textarea[name="args"]',
      "pg\npostgresql://app:Sup3rS3cret@db/y\n--api-key\nAKIAEXAMPLEKEY\nPASSWORD=pa55word",
    );
    await page.click('.mcp-form button[type="submit"]');
    await page.waitForSelector(".mcp-confirm .step");
    const shown = await page.textContent(".mcp-confirm");
    assert.match(shown, /− npx pg postgresql:\/\/app:••••@db\/x --api-key •••• PASSWORD=••••/);
    assert.match(shown, /\+ npx pg postgresql:\/\/app:••••@db\/y --api-key •••• PASSWORD=••••/);
    await noSecretShown();
    await page.screenshot({ path: path.join(SHOTS, "tools-mcp-confirm.png") });
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".mcp-confirm").count(), 0);
    await page.fill('.mcp-form textarea[name="args"]', "");
  });

  test("a file changed before confirming is refused with the stale message, in view", async () => {
    await page.fill('.mcp-form input[name="name"]', "late");
    await page.fill('.mcp-form input[name="command"]', "node");
    await page.click('.mcp-form button[type="submit"]');
    await page.waitForSelector(".mcp-confirm .step");
    const file = path.join(home, ".claude.json");
    const changed = fs.readFileSync(file, "utf8") + "\n";
    fs.writeFileSync(file, changed);
    await page.click(".mcp-confirm button.confirm");
    await page.waitForSelector('.mcp-confirm[data-phase="done"] .tools-message.failed');
    const message = await page.textContent(".mcp-confirm .tools-message");
    assert.match(message, /files changed since\. Preview again/);
    assert.match(message, /no longer match the approved preview/);
    assert.equal(await page.textContent(".mcp-confirm h4"), "Changes not applied");
    assert.ok(await inView(".mcp-confirm .tools-message"), "the refusal is in view");
    assert.equal(fs.readFileSync(file, "utf8"), changed, "nothing written");
    assert.ok(!(await page.isVisible(entry("late"))));
    // What was typed stays for another try, which now goes through.
    assert.equal(await page.inputValue('.mcp-form input[name="name"]'), "late");
    await page.click(".mcp-confirm button.preview-again");
    await page.waitForSelector('.mcp-confirm[data-phase="confirm"] .step');
    await page.click(".mcp-confirm button.confirm");
    await page.waitForSelector(entry("late"));
    assert.match(await page.textContent(".mcp-confirm .tools-message"), /saved/i);
    await page.click(".mcp-confirm button.close-change");
  });

  test("a Codex server is switched on through the same preview", async () => {
    await page.click(`${entry("fetch")} li:has-text("Codex") button:has-text("Enable")`);
    await page.waitForSelector(".mcp-confirm .step");
    await page.click(".mcp-confirm button.confirm");
    await page.waitForFunction(() =>
      document.querySelector(".mcp-confirm .tools-message")?.textContent?.includes("saved"),
    );
    await page.click(".mcp-confirm button.close-change");
    const toml = fs.readFileSync(path.join(home, ".codex", "config.toml"), "utf8");
    assert.equal(toml, '# my settings\nmodel = "o3"\n\n[mcp_servers.fetch]\ncommand = "docker"\nenabled = true\n');
  });

  test("a user file broken inside a string is named by place and kind, never by its text", async () => {
    const file = path.join(home, ".claude.json");
    fs.writeFileSync(file, '{"mcpServers": {"x": {"env": {"TOKEN": "sk-open-Str1ng');
    await page.fill('.mcp-form input[name="name"]', "other");
    await page.fill('.mcp-form input[name="command"]', "node");
    await page.click('.mcp-form button[type="submit"]');
    // refused beside the form the user is at
    await page.waitForFunction(() =>
      document.querySelector(".form-refusal")?.textContent?.includes("Cannot edit invalid"),
    );
    assert.match(await page.textContent(".form-refusal"), /line 1, column \d+: invalid string: missing closing quote/);
    assert.ok(await inView(".form-refusal"), "the refusal is in view");
    await page.selectOption(".tools-project", "");
    await page.selectOption(".tools-project", ws);
    await page.waitForFunction(() => document.querySelectorAll(".source-error").length >= 3);
    await noSecretShown();
    assert.deepEqual(pageErrors, []);
  });
});
