import { describe, expect, test } from "vitest";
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
