import { describe, expect, it } from "vitest";
import { historyHomes } from "./homes";

describe("history homes", () => {
  it.each<[string, unknown, { claude: string | null; codex: string | null }]>([
    [
      "the default homes",
      [
        { agent: "claude", skillsDir: "/home/u/.claude/skills" },
        { agent: "codex", skillsDir: "/home/u/.codex/skills" },
      ],
      { claude: "/home/u/.claude/projects", codex: "/home/u/.codex" },
    ],
    [
      "homes moved by the variables",
      [
        { agent: "claude", skillsDir: "/data/claude cfg/skills" },
        { agent: "codex", skillsDir: "/srv/codex/skills/" },
      ],
      { claude: "/data/claude cfg/projects", codex: "/srv/codex" },
    ],
    ["no answer", null, { claude: null, codex: null }],
    ["an unexpected shape", [{ agent: "claude", skillsDir: 3 }, { agent: "codex" }], { claude: null, codex: null }],
  ])("%s", (_, surfaces, homes) => {
    expect(historyHomes(surfaces)).toEqual(homes);
  });
});
