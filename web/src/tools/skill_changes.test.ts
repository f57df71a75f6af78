import { describe, expect, it } from "vitest";
import { memoryStore } from "../prefs";
import {
  adoptItems,
  choicesComplete,
  MAIN_STORE_KEY,
  previewOutcome,
  readMainStore,
  repairItems,
  resolveItems,
  storeState,
  leavesNoBody,
  touchesFile,
  undoneSteps,
  writeMainStore,
  type AdoptConflict,
  type ResolutionChoice,
  type WriteReport,
  type WriteStep,
} from "./skill_changes";
import type { SkillBody, SkillRef, SkillScan, StoreCandidate } from "./skills_types";

const store = (path: string, canBeMain: boolean): StoreCandidate => ({
  path,
  agents: [],
  scope: "user",
  origin: canBeMain ? "shared" : "own",
  exists: true,
  total: 0,
  links: 0,
  realDirs: 0,
  broken: 0,
  canBeMain,
});

const scan = (stores: StoreCandidate[], suggestedMain: string): SkillScan => ({
  home: "/h",
  defaultMain: "/h/.agents/skills",
  stores,
  suggestedMain,
  skills: [],
  summary: { total: 0, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
});

const body = (path: string, storePath: string | null): SkillBody => ({
  path,
  store: storePath,
  files: 1,
  bytes: 1,
  modified: null,
  risk: "none",
  truncated: false,
});

const ref = (
  path: string,
  storePath: string,
  state: SkillRef["health"]["state"],
  hops = 0,
  resolved: string | null = null,
): SkillRef => ({
  path,
  store: storePath,
  agents: [],
  reachedBy: [],
  health: { state },
  hops: Array.from({ length: hops }, (_, i) => ({ from: path + i, to: path + (i + 1), exists: true })),
  resolved,
});

const report = (over: Partial<WriteReport>): WriteReport => ({
  dryRun: true,
  steps: [],
  conflicts: [],
  ticket: null,
  ...over,
});
const step = (done = false) => ({ kind: "link" as const, path: "/a", target: "/b", note: null, done });

const conflict = (name: string, external: string): AdoptConflict => ({
  name,
  main: { path: "/m/" + name, files: 1, bytes: 1, modified: null, truncated: false },
  external: { path: external, files: 1, bytes: 1, modified: null, truncated: false },
  files: [],
  skillMd: null,
  suggestedRename: name + "-from-claude",
  mainInStore: true,
});

describe("main store", () => {
  const s = scan(
    [store("/h/.agents/skills", true), store("/h/.skills-manager/skills", true), store("/h/.claude/skills", false)],
    "/h/.agents/skills",
  );

  it("keeps the remembered store while the scan offers it, else the suggestion", () => {
    const kv = memoryStore();
    expect(readMainStore(kv, s)).toBe("/h/.agents/skills");
    writeMainStore(kv, "/h/.skills-manager/skills");
    expect(kv.getItem(MAIN_STORE_KEY)).toBe('"/h/.skills-manager/skills"');
    expect(readMainStore(kv, s)).toBe("/h/.skills-manager/skills");
    for (const bad of ['"/h/.claude/skills"', '"/elsewhere"', "{", "42", '["/h/.skills-manager/skills"]']) {
      expect(readMainStore(memoryStore({ [MAIN_STORE_KEY]: bad }), s)).toBe("/h/.agents/skills");
    }
  });
});

describe("requests built from a skill", () => {
  it("adopts only the folders outside the main store, in scan order", () => {
    const bodies = [
      body("/h/.claude/skills/a", "/h/.claude/skills"),
      body("/h/.agents/skills/a", "/h/.agents/skills"),
      body("/w/.claude/skills/a", "/w/.claude/skills"),
    ];
    expect(adoptItems("a", bodies, "/h/.agents/skills")).toEqual([
      { name: "a", body: "/h/.claude/skills/a", resolution: null },
      { name: "a", body: "/w/.claude/skills/a", resolution: null },
    ]);
    // A store whose name merely starts like the main store's is another store.
    expect(adoptItems("a", [body("/h/.agents/skills2/a", "/h/.agents/skills2")], "/h/.agents/skills")).toHaveLength(1);
  });

  it("answers each conflict with its own resolution and leaves the other items alone", () => {
    const items = [
      { name: "a", body: "/c/a", resolution: null },
      { name: "a", body: "/d/a", resolution: null },
      { name: "b", body: "/c/b", resolution: null },
    ];
    const choices = new Map<string, ResolutionChoice>([
      ["a\u0000/c/a", { kind: "keepBoth", name: "  a-from-c " }],
      ["b\u0000/c/b", { kind: "useExternal" }],
    ]);
    expect(resolveItems(items, choices)).toEqual([
      { name: "a", body: "/c/a", resolution: { kind: "keepBoth", value: "a-from-c" } },
      { name: "a", body: "/d/a", resolution: null },
      { name: "b", body: "/c/b", resolution: { kind: "useExternal" } },
    ]);
  });

  it("asks for an answer to every conflict and a usable new name", () => {
    const cs = [conflict("a", "/c/a"), conflict("b", "/c/b")];
    const m = new Map<string, ResolutionChoice>([["a\u0000/c/a", { kind: "keepMain" }]]);
    expect(choicesComplete(cs, m)).toBe(false);
    for (const [name, ok] of [
      ["b2", true],
      ["", false],
      ["  ", false],
      [".hidden", false],
      ["x/y", false],
      ["x\\y", false],
    ] as const) {
      m.set("b\u0000/c/b", { kind: "keepBoth", name });
      expect(choicesComplete(cs, m)).toBe(ok);
    }
  });

  it("tells how the skill stands in each store", () => {
    const refs = [
      ref("/s1/a", "/s1", "realDir"),
      ref("/s2/a", "/s2", "linked", 1, "/s1/a"),
      ref("/s3/a", "/s3", "broken", 1),
    ];
    expect(["/s1", "/s2", "/s3", "/s4"].map((s) => storeState(refs, s))).toEqual([
      "content",
      "enabled",
      "broken",
      "off",
    ]);
  });

  it("repairs dead links and chains: relinked to the folder, or removed when there is none", () => {
    const refs = [
      ref("/s1/a", "/s1", "realDir", 0, "/s1/a"),
      ref("/s2/a", "/s2", "linked", 1, "/s1/a"),
      ref("/s3/a", "/s3", "linked", 2, "/s1/a"),
      ref("/s4/a", "/s4", "broken", 1),
      ref("/s5/a", "/s5", "cyclic", 16),
    ];
    expect(repairItems(refs, "/s1/a")).toEqual([
      { path: "/s3/a", action: { kind: "relink", value: "/s1/a" } },
      { path: "/s4/a", action: { kind: "relink", value: "/s1/a" } },
      { path: "/s5/a", action: { kind: "relink", value: "/s1/a" } },
    ]);
    expect(repairItems(refs.slice(2), null)).toEqual([
      { path: "/s3/a", action: { kind: "relink", value: "/s1/a" } },
      { path: "/s4/a", action: { kind: "unlink" } },
      { path: "/s5/a", action: { kind: "unlink" } },
    ]);
    expect(repairItems(refs.slice(0, 2), "/s1/a")).toEqual([]);
  });
});

describe("the preview's outcome", () => {
  it.each<[string, Partial<WriteReport>, string]>([
    [
      "conflicts win over steps and a ticket",
      { steps: [step()], conflicts: [conflict("a", "/c/a")], ticket: "t" },
      "conflicts",
    ],
    ["no steps is nothing to do", {}, "nothing"],
    ["steps with a ticket ask for confirmation", { steps: [step()], ticket: "t" }, "confirm"],
    ["steps without a ticket cannot be applied", { steps: [step()] }, "expired"],
  ])("%s", (_, over, outcome) => {
    expect(previewOutcome(report(over))).toBe(outcome);
  });

  it("finds the steps an apply left undone", () => {
    expect(undoneSteps(report({ dryRun: false, steps: [step(true), step(true)] }))).toEqual([]);
    expect(undoneSteps(report({ dryRun: false, steps: [step(true), step(false)] }))).toHaveLength(1);
  });
});

// One step of a change's writing plan, not done yet.
const at = (kind: WriteStep["kind"], path: string, target: string | null = null): WriteStep => ({
  kind,
  path,
  target,
  note: null,
  done: false,
});

describe("touchesFile", () => {
  const open = { body: "/h/.agents/skills/pdf", rel: "docs/guide.md" };
  it.each<[string, WriteStep[], boolean]>([
    // Disabling the skill in another store removes only the link there, which leads to the open folder.
    ["removing a link to the folder", [at("unlink", "/h/.claude/skills/pdf", open.body)], false],
    [
      "making a link to it",
      [at("ensureDir", "/h/.codex/skills"), at("link", "/h/.codex/skills/pdf", open.body)],
      false,
    ],
    ["moving the folder into the main store", [at("move", open.body, "/m/pdf")], true],
    ["setting the folder aside", [at("backup", open.body, open.body + ".bak"), at("link", open.body, "/m/pdf")], true],
    ["deleting the folder", [at("deleteDir", open.body)], true],
    ["removing the folder as a managed copy", [at("unlink", open.body, "/m/pdf")], true],
    ["deleting a folder above it", [at("deleteDir", "/h/.agents/skills")], true],
    ["moving the file's own subfolder", [at("move", open.body + "/docs", "/x")], true],
    ["deleting a sibling subfolder", [at("deleteDir", open.body + "/scripts")], false],
    ["deleting a folder whose name only begins alike", [at("deleteDir", open.body + "-old")], false],
    ["deleting another body", [at("deleteDir", "/h/.claude/skills/pdf")], false],
  ])("%s: %s", (_, steps, touches) => {
    expect(touchesFile(steps, open)).toBe(touches);
  });
});

describe("leavesNoBody", () => {
  const claude = "/h/.claude/skills/pdf";
  const codex = "/h/.codex/skills/pdf";
  it.each<[string, string[], WriteStep[], boolean]>([
    ["the only link removed", [claude], [at("unlink", claude, "/x/pdf")], true],
    ["the only link's store deleted", [claude], [at("deleteDir", "/h/.claude/skills")], true],
    ["every link removed", [claude, codex], [at("unlink", claude), at("unlink", codex)], true],
    ["one of two links removed", [claude, codex], [at("unlink", claude)], false],
    ["a link pointed elsewhere", [claude], [at("unlink", claude), at("link", claude, "/m/pdf")], false],
    ["a folder only beginning alike removed", [claude], [at("unlink", claude + "-old")], false],
    ["nothing readable before", [], [at("unlink", claude)], false],
  ])("%s: %s", (_, reads, steps, leaves) => {
    expect(leavesNoBody(steps, reads)).toBe(leaves);
  });
});
