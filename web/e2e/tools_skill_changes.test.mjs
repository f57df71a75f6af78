// End-to-end tests of the skill changes as a new user meets them, against the real
// executable on a fixture home: gathering a skill into the main store with a conflict
// (both sides, the file list, the SKILL.md hunks, the suggested name and the three
// answers), previewing again, confirming and seeing the rescan; enabling and disabling a
// skill in a store; deleting a skill; removing one link; repairing a chain and a dead
// link; a change with nothing to do; a preview that no longer holds; a failed move shown
// verbatim, line by line. Screenshots in a dark theme and Japanese.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { addWorkspace, buildHome } from "./fixture.mjs";
import { launch, tempDir } from "./harness.mjs";

let session, page, pageErrors, home, ws, main, claude, manager, cc;

const write = (p, text) => {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
};
const skill = (dir, description, extra = {}) => {
  write(
    path.join(dir, "SKILL.md"),
    `---\ndescription: ${description}\n---\n\n# Steps\n\n1. read\n2. write\n3. check\n`,
  );
  for (const [rel, text] of Object.entries(extra)) write(path.join(dir, rel), text);
};
const link = (target, at) => {
  fs.mkdirSync(path.dirname(at), { recursive: true });
  fs.symlinkSync(target, at);
};
const isLink = (p) => {
  try {
    return fs.lstatSync(p).isSymbolicLink();
  } catch {
    return false;
  }
};
const exists = (p) => {
  try {
    fs.lstatSync(p);
    return true;
  } catch {
    return false;
  }
};

// The workspace sits on another file system than the home when the machine has one
// (/dev/shm), so that moving its skill into the main store must fail and roll back.
function workspaceRoot() {
  try {
    if (fs.statSync("/dev/shm").dev !== fs.statSync(home).dev) return fs.mkdtempSync("/dev/shm/fw-ws-");
  } catch {
    // no /dev/shm: the workspace stays beside the home
  }
  return null;
}

before(async () => {
  home = buildHome(tempDir("fw-skill-changes-"));
  main = path.join(home, ".agents", "skills");
  claude = path.join(home, ".claude", "skills");
  manager = path.join(home, ".skills-manager", "skills");
  cc = path.join(home, ".cc-switch", "skills");

  // Three skills whose Claude copy differs from the main store's: one per answer.
  for (const name of ["pdf", "notes", "lint"]) {
    skill(path.join(main, name), `${name} from the main store`, { "a.txt": "shared\n" });
    skill(path.join(claude, name), `${name} edited for Claude`, { "a.txt": "shared\n", "b.txt": "only here\n" });
  }
  // A fourth conflict stays unanswered for the screenshots.
  skill(path.join(main, "draft"), "draft, main");
  skill(path.join(claude, "draft"), "draft, Claude");
  skill(path.join(main, "fmt"), "Format code");
  skill(path.join(main, "web"), "Browse the web");
  link(path.join(main, "web"), path.join(claude, "web"));
  skill(path.join(manager, "old"), "An old helper");
  link(path.join(manager, "old"), path.join(claude, "old"));
  skill(path.join(main, "chain"), "Reached through two links");
  link(path.join(main, "chain"), path.join(manager, "chain"));
  link(path.join(manager, "chain"), path.join(claude, "chain"));
  link(path.join(home, "gone", "chain"), path.join(cc, "chain"));

  ws = addWorkspace(home, workspaceRoot() ?? path.join(home, "ws"));
  skill(path.join(ws, ".claude", "skills", "xdev"), "A workspace skill");

  session = await launch(home);
  ({ page, pageErrors } = session);
  await page.waitForSelector(".project");
  await page.click("button.tools-open");
  await page.waitForSelector('.skill-row[data-name="pdf"]');
});

after(async () => {
  await session?.close();
  if (ws && ws.startsWith("/dev/shm/")) fs.rmSync(ws, { recursive: true, force: true });
});

const row = (name) => `.skill-row[data-name="${name}"]`;
const dialog = (phase) => `.change-dialog[data-phase="${phase}"]`;

async function open(name) {
  await page.click(row(name));
  await page.waitForSelector(`.skill-detail[data-name="${name}"] .skill-actions`);
}

/** Confirms the plan on show and waits for the rescan that follows. */
async function confirmAndClose() {
  await page.click(`${dialog("confirm")} button.confirm`);
  await page.waitForSelector(dialog("applied"));
  const text = await page.textContent(dialog("applied"));
  await page.click(`${dialog("applied")} button.close-change`);
  await page.waitForSelector(".change-dialog", { state: "detached" });
  return text;
}

async function kinds() {
  return page.locator(".change-dialog .change-step").evaluateAll((els) => els.map((e) => e.dataset.kind));
}

describe("skill changes", () => {
  test("the main store is the suggested one and is remembered", async () => {
    assert.equal(await page.inputValue(".skills-main-store"), main);
    await page.selectOption(".skills-main-store", manager);
    assert.equal(await page.evaluate(() => localStorage.getItem("toolsMainStore:v1")), JSON.stringify(manager));
    await page.selectOption(".skills-main-store", main);
  });

  test("a conflict shows both sides, the files and the SKILL.md hunks; keeping both adopts under the new name", async () => {
    await open("pdf");
    await page.click(".skill-actions button.adopt");
    await page.waitForSelector(dialog("conflicts"));
    const card = page.locator('.conflict[data-name="pdf"]');
    assert.equal(await card.locator(".side-main .side-path").textContent(), path.join(main, "pdf"));
    assert.equal(await card.locator(".side-external .side-path").textContent(), path.join(claude, "pdf"));
    assert.match(await card.locator(".side-external .side-meta").textContent(), /3 files/);
    const files = await card
      .locator(".conflict-files tr")
      .evaluateAll((rs) => rs.map((r) => [r.querySelector("code").textContent, r.dataset.status]));
    assert.deepEqual(files, [
      ["SKILL.md", "different"],
      ["a.txt", "same"],
      ["b.txt", "onlyExternal"],
    ]);
    // The transcript's diff: a hunk head, then the changed description line both ways.
    assert.equal(await card.locator(".diff-hunk .diff-del").count(), 1);
    assert.match(await card.locator(".diff-hunk .diff-del").textContent(), /pdf from the main store/);
    assert.match(await card.locator(".diff-hunk .diff-add").textContent(), /pdf edited for Claude/);
    assert.match(await card.locator(".skillmd-head").textContent(), /\+1\s*−1/);
    assert.equal(await page.isDisabled(".change-dialog .preview-again"), true);

    await card.locator('input[value="keepBoth"]').check();
    assert.equal(await card.locator("input.rename").inputValue(), "pdf-from-claude");
    await page.click(".change-dialog .preview-again");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["move", "link"]);
    assert.match(await confirmAndClose(), /Done: 2 steps applied/);

    assert.ok(
      fs.statSync(path.join(main, "pdf-from-claude")).isDirectory() && !isLink(path.join(main, "pdf-from-claude")),
    );
    assert.equal(fs.readlinkSync(path.join(claude, "pdf")), path.join(main, "pdf-from-claude"));
    assert.match(fs.readFileSync(path.join(main, "pdf", "SKILL.md"), "utf8"), /pdf from the main store/);
    await page.waitForSelector(row("pdf-from-claude"));
  });

  test("keeping the main store's version links the copy to it", async () => {
    await open("notes");
    await page.click(".skill-actions button.adopt");
    await page.waitForSelector(dialog("conflicts"));
    await page.locator('.conflict[data-name="notes"] input[value="keepMain"]').check();
    await page.click(".change-dialog .preview-again");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["backup", "link", "deleteDir"]);
    assert.match(await page.textContent(".change-warning"), /1 folder will be deleted for good/);
    await confirmAndClose();
    assert.equal(fs.readlinkSync(path.join(claude, "notes")), path.join(main, "notes"));
    assert.match(fs.readFileSync(path.join(main, "notes", "SKILL.md"), "utf8"), /notes from the main store/);
    assert.deepEqual(
      fs.readdirSync(claude).filter((n) => n.includes("brackwell")),
      [],
      "the backup is gone",
    );
  });

  test("using the external version replaces the main store's", async () => {
    await open("lint");
    await page.click(".skill-actions button.adopt");
    await page.waitForSelector(dialog("conflicts"));
    await page.locator('.conflict[data-name="lint"] input[value="useExternal"]').check();
    await page.click(".change-dialog .preview-again");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["backup", "move", "link", "deleteDir"]);
    await confirmAndClose();
    assert.match(fs.readFileSync(path.join(main, "lint", "SKILL.md"), "utf8"), /lint edited for Claude/);
    assert.ok(fs.existsSync(path.join(main, "lint", "b.txt")));
    assert.equal(fs.readlinkSync(path.join(claude, "lint")), path.join(main, "lint"));
    assert.deepEqual(
      fs.readdirSync(main).filter((n) => n.startsWith(".")),
      [],
      "no backup left in the main store",
    );
  });

  test("a skill is enabled in a store, then disabled; a stale switch has nothing to do", async () => {
    await open("fmt");
    const store = `.store-state[data-store="${claude}"]`;
    assert.equal(await page.getAttribute(store, "data-state"), "off");
    await page.click(`${store} button.toggle`);
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["link"]);
    await confirmAndClose();
    assert.equal(fs.readlinkSync(path.join(claude, "fmt")), path.join(main, "fmt"));
    await page.waitForSelector(`${store}[data-state="enabled"]`);

    await page.click(`${store} button.toggle`);
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["unlink"]);
    await confirmAndClose();
    assert.equal(exists(path.join(claude, "fmt")), false);
    assert.ok(fs.existsSync(path.join(main, "fmt", "SKILL.md")), "disabling never deletes content");
    await page.waitForSelector(`${store}[data-state="off"]`);

    // Switched off behind the page's back: the page still offers "Disable".
    link(path.join(main, "fmt"), path.join(claude, "fmt"));
    await page.click(row("web"));
    await open("fmt");
    await page.waitForSelector(`${store}[data-state="enabled"]`);
    fs.unlinkSync(path.join(claude, "fmt"));
    await page.click(`${store} button.toggle`);
    await page.waitForSelector(dialog("nothing"));
    assert.match(await page.textContent(dialog("nothing")), /Nothing to do/);
    await page.click(`${dialog("nothing")} button.close-change`);
  });

  test("one link is removed; the skill's folder stays", async () => {
    await open("web");
    await page.click(`.skill-ref[data-path="${path.join(claude, "web")}"] button.unlink`);
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["unlink"]);
    assert.equal(await page.textContent(".change-step .step-target"), path.join(main, "web"));
    await confirmAndClose();
    assert.equal(exists(path.join(claude, "web")), false);
    assert.ok(fs.existsSync(path.join(main, "web", "SKILL.md")));
  });

  test("a chain and a dead link are pointed straight at the skill's folder", async () => {
    await open("chain");
    await page.click(".skill-actions button.repair");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["unlink", "link", "unlink", "link"]);
    assert.equal(await page.locator(".change-step .badge").count(), 1, "the dead link is marked");
    await confirmAndClose();
    assert.equal(fs.readlinkSync(path.join(claude, "chain")), path.join(main, "chain"));
    assert.equal(fs.readlinkSync(path.join(cc, "chain")), path.join(main, "chain"));
    assert.equal(fs.readlinkSync(path.join(manager, "chain")), path.join(main, "chain"));
  });

  test("a preview that no longer holds is refused; previewing again gives a fresh plan", async () => {
    await open("old");
    await page.click(".skill-actions button.delete-skill");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["unlink", "deleteDir"]);
    fs.writeFileSync(path.join(manager, "old", "late.txt"), "written after the preview\n");
    await page.click(`${dialog("confirm")} button.confirm`);
    await page.waitForSelector(dialog("failed"));
    assert.equal(
      await page.textContent(".change-error"),
      "Tool changes or files no longer match the approved preview. Preview again before saving.",
    );
    assert.match(await page.textContent(".change-failed-head"), /preview has expired or the files changed/);
    assert.ok(fs.existsSync(path.join(manager, "old", "late.txt")), "nothing deleted");
    assert.ok(isLink(path.join(claude, "old")));

    await page.click(`${dialog("failed")} button.preview-again`);
    await page.waitForSelector(dialog("confirm"));
    assert.match(await confirmAndClose(), /Done: 2 steps applied/);
    assert.equal(exists(path.join(manager, "old")), false);
    assert.equal(exists(path.join(claude, "old")), false);
    await page.waitForSelector(row("old"), { state: "detached" });
    assert.equal(await page.isVisible('.skill-detail[data-name="old"]'), false);
  });

  test("a failed move is shown verbatim, line by line, and nothing changes", async (t) => {
    if (!ws.startsWith("/dev/shm/")) {
      t.skip("no second file system on this machine");
      return;
    }
    await page.selectOption(".tools-project", ws);
    await page.waitForSelector(row("xdev"));
    await open("xdev");
    await page.click(".skill-actions button.adopt");
    await page.waitForSelector(dialog("confirm"));
    assert.deepEqual(await kinds(), ["move", "link"]);
    await page.click(`${dialog("confirm")} button.confirm`);
    await page.waitForSelector(dialog("failed"));
    const message = await page.textContent(".change-error");
    const body = path.join(ws, ".claude", "skills", "xdev");
    const lines = message.split("\n");
    assert.equal(lines.length, 2);
    assert.ok(
      lines[0].startsWith(`Cannot move ${body} to ${path.join(main, "xdev")}: `) &&
        lines[0].endsWith(". Skill migration requires a same-volume rename."),
      lines[0],
    );
    assert.equal(lines[1], "Rolled back, nothing changed.");
    // Drawn on two lines, as sent.
    const height = await page.locator(".change-error").evaluate((e) => e.getBoundingClientRect().height);
    const lineHeight = await page
      .locator(".change-error")
      .evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || 16);
    assert.ok(height >= 2 * lineHeight, `two lines tall (${height} px)`);
    assert.ok(fs.statSync(body).isDirectory() && !isLink(body));
    assert.equal(exists(path.join(main, "xdev")), false);
    await page.click(`${dialog("failed")} button.close-change`);
    await page.selectOption(".tools-project", "");
    await page.waitForSelector(row("draft"));
  });

  test("reads in Japanese in a dark theme", async () => {
    const shots = process.env.FENNELWICK_E2E_OUT || path.resolve("e2e-out");
    fs.mkdirSync(shots, { recursive: true });
    await page.evaluate(() => {
      localStorage.setItem("lang", "ja");
      localStorage.setItem("theme", "dark");
    });
    await page.reload();
    await page.waitForSelector(".project");
    await page.click("button.tools-open");
    await open("draft");
    assert.match(await page.textContent(".skill-actions button.adopt"), /メインストアに集約/);
    await page.click(".skill-actions button.adopt");
    await page.waitForSelector(dialog("conflicts"));
    await page.locator('.conflict[data-name="draft"] input[value="keepBoth"]').check();
    assert.match(await page.textContent(".change-dialog"), /両方/);
    await page.screenshot({ path: path.join(shots, "skill-conflict-ja-dark.png") });
    await page.click(".change-dialog .preview-again");
    await page.waitForSelector(dialog("confirm"));
    assert.match(await page.textContent(".change-lead"), /2 ステップ/);
    await page.screenshot({ path: path.join(shots, "skill-confirm-ja-dark.png") });
    await page.click(`${dialog("confirm")} footer button:not(.confirm)`);
    await page.waitForSelector(".change-dialog", { state: "detached" });
    await page.locator(".skill-detail .skill-actions").evaluate((e) => e.scrollIntoView({ block: "start" }));
    await page.screenshot({ path: path.join(shots, "skill-detail-ja-dark.png") });
    assert.deepEqual(pageErrors, []);
  });
});
