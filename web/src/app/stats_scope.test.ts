import { describe, expect, it } from "vitest";
import { KEYS, memoryStore } from "../prefs";
import { StatsChoice } from "./stats_scope";

describe("the statistics screen's scope", () => {
  it("opens the scope last chosen on the screen, not a session's looked at since", () => {
    const kv = memoryStore();
    const choice = new StatsChoice(kv);
    expect([choice.chosenScope(), choice.chosenRange()]).toEqual(["all", "days30"]);
    choice.chose("codex", "days7");
    // A session's statistics, then the rail's icon.
    choice.chose("session:claude:/h/.claude/projects/p/a.jsonl", "months3");
    expect([choice.chosenScope(), choice.chosenRange()]).toEqual(["codex", "days7"]);
    // And after a restart.
    const again = new StatsChoice(kv);
    expect([again.chosenScope(), again.chosenRange()]).toEqual(["codex", "days7"]);
  });

  it("never opens a session's scope kept by an older page", () => {
    const kv = memoryStore();
    kv.setItem(KEYS.statsScope, "session:codex:/h/.codex/sessions/r.jsonl");
    expect(new StatsChoice(kv).chosenScope()).toBe("all");
  });
});
