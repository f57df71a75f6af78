// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, it } from "vitest";
import type { TypedCall } from "../api";
import { memoryStore } from "../prefs";
import { SkillsPanel } from "./SkillsPanel";
import type { RiskLevel, SkillBody, SkillEntry } from "./skills_types";

const body = (name: string, risk: RiskLevel): SkillBody => ({
  path: "/h/skills/" + name,
  store: "/h/skills",
  files: 1,
  bytes: 10,
  modified: 1,
  risk,
  truncated: false,
});
const skill = (name: string, bodies: SkillBody[], badges: SkillEntry["badges"] = []): SkillEntry => ({
  name,
  refs: [],
  bodies,
  badges,
  // The scan answers "none" for a skill it had no body of to read.
  risk: bodies.reduce<RiskLevel>((r, b) => (b.risk === "high" ? "high" : r), "none"),
  truncated: false,
  description: null,
  git: null,
});
const SKILLS = [
  skill("clean", [body("clean", "none")]),
  skill("dangling", [], ["broken"]),
  skill("risky", [body("risky", "high")]),
  // A broken link beside a folder that was read: the folder's risk stands.
  skill("twice", [body("twice", "none")], ["broken"]),
];

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
});

it("says a skill's risk is unknown where no body of it could be read, and keeps the risk of the others", async () => {
  const api = (async (command: string, args: Record<string, unknown>) => {
    if (command === "tools_scan_skills")
      return {
        home: "/h",
        defaultMain: "/h/skills",
        stores: [],
        suggestedMain: "/h/skills",
        skills: SKILLS,
        summary: { total: 4, broken: 2, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
      };
    if (command === "tools_skill_detail") {
      const s = SKILLS.find((x) => x.name === args.name)!;
      return { ...s, primary: null, frontmatter: null, files: [], findings: [] };
    }
    if (command === "tools_list_skill_files") return { files: [], truncated: false };
    return undefined;
  }) as unknown as TypedCall;
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(SkillsPanel, { api, kv: memoryStore(), project: null }), root));
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());

  const rows = [...root.querySelectorAll(".skill-row")].map((r) => [
    r.getAttribute("data-name"),
    r.querySelector(".risk")!.textContent,
  ]);
  expect(rows).toEqual([
    ["clean", "no risk found"],
    ["dangling", "risk unknown"],
    ["risky", "high risk"],
    ["twice", "no risk found"],
  ]);

  await act(async () => root.querySelector<HTMLElement>('.skill-row[data-name="dangling"]')!.click());
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
  expect(root.querySelector(".skill-detail h4 .risk")!.textContent).toBe("risk unknown");
});
