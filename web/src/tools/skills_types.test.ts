import { describe, expect, it } from "vitest";
import { clampListWidth, isChangedOnDisk, parsePins, parseSort, sortSkills, type SkillEntry } from "./skills_types";

const skill = (name: string, risk: SkillEntry["risk"], modified: number | null): SkillEntry => ({
  name,
  refs: [],
  bodies: [{ path: "/s/" + name, store: null, files: 1, bytes: 1, modified, risk, truncated: false }],
  badges: [],
  risk,
  truncated: false,
  description: null,
  git: null,
});

describe("skills list", () => {
  const list = [skill("b", "low", 5), skill("a", "critical", 1), skill("c", "low", 9), skill("Z", "none", null)];

  it("orders by name in byte order, by risk, or by newest change, pins first", () => {
    expect(sortSkills(list, "name", []).map((s) => s.name)).toEqual(["Z", "a", "b", "c"]);
    expect(sortSkills(list, "risk", []).map((s) => s.name)).toEqual(["a", "b", "c", "Z"]);
    expect(sortSkills(list, "modified", []).map((s) => s.name)).toEqual(["c", "b", "a", "Z"]);
    expect(sortSkills(list, "name", ["c", "gone", "a"]).map((s) => s.name)).toEqual(["c", "a", "Z", "b"]);
  });

  it("reads damaged preferences as defaults", () => {
    expect(parseSort("risk")).toBe("risk");
    expect(parseSort("size")).toBe("name");
    expect(parseSort(null)).toBe("name");
    expect(parsePins('["a", 3, "b"]')).toEqual(["a", "b"]);
    expect(parsePins("{")).toEqual([]);
    expect(parsePins('{"a":1}')).toEqual([]);
    expect(clampListWidth("9999")).toBe(640);
    expect(clampListWidth("x")).toBe(360);
  });

  it("offers a reload only for the two changed-on-disk refusals", () => {
    expect(isChangedOnDisk("SKILL.md changed outside the editor — reload it before saving")).toBe(true);
    expect(isChangedOnDisk("SKILL.md changed before saving — reload before retrying")).toBe(true);
    expect(isChangedOnDisk("SKILL.md is too large to edit in place")).toBe(false);
  });
});
