import { describe, expect, test } from "vitest";
import { memoryStore } from "../prefs";
import { normalReview, readDraft } from "../benchmark/BenchmarkScreen";
import { undescribed } from "./ReportsScreen";

const review = (agent: string, sessionPath?: string) => ({
  id: "x",
  promptVersion: "execution-2-task",
  agent,
  sessionPath,
});

describe("reports", () => {
  test("asks each agent once for the paths not described yet", () => {
    const asked = new Set(["claude:/a.jsonl"]);
    const list = [
      review("claude", "/a.jsonl"),
      review("claude", "/b.jsonl"),
      review("claude", "/b.jsonl"),
      review("codex", "/c.jsonl"),
      review("gemini", "/d.jsonl"),
      review("codex"),
    ];
    expect([...undescribed(list, asked)]).toEqual([
      ["claude", ["/b.jsonl"]],
      ["codex", ["/c.jsonl"]],
    ]);
  });
});

describe("benchmark", () => {
  test("a damaged draft or review reads as empty", () => {
    expect(readDraft(memoryStore({ "fennelwick:benchmark:draft": "{" }))).toEqual({ baseline: null, candidate: null });
    const side = { reviewId: "r", promptVersion: "execution-2-task" };
    expect(
      readDraft(memoryStore({ "fennelwick:benchmark:draft": JSON.stringify({ baseline: side, candidate: 3 }) })),
    ).toEqual({ baseline: side, candidate: null });
    expect(normalReview({ judgments: [{ dimension: "d", verdict: "same" }, { x: 1 }], taskPairs: "no" })).toEqual({
      judgments: [{ dimension: "d", verdict: "same" }],
      comparability: "unknown",
      taskPairs: [],
    });
  });
});
