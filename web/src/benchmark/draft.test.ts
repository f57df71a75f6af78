import { describe, expect, it, test } from "vitest";
import { setLanguage } from "../i18n";
import { memoryStore } from "../prefs";
import type { BenchmarkSide } from "../review/types";
import {
  chooseRounds,
  chooseSession,
  comparisonOf,
  emptyDraft,
  emptySide,
  fitRounds,
  normalReview,
  readDraft,
  sideOf,
  writeDraft,
  type Draft,
} from "./draft";
import { segmentFacts } from "./texts";

const KEY = "fennelwick:benchmark:draft";
const scope = { title: "Rich fixture", firstRound: 1, lastRound: 3 };
const side = (reviewId: string, promptVersion: string, modelVersion: number | null): BenchmarkSide => ({
  reviewId,
  captureId: "c".repeat(64),
  agent: "claude",
  sessionPath: "/h/.claude/projects/-w/s.jsonl",
  promptVersion,
  modelVersion,
  scope,
});

describe("benchmark draft", () => {
  it.each([
    ["not JSON", "{"],
    ["not an object", "3"],
    ["sides of the wrong type", JSON.stringify({ baseline: 3, candidate: "x" })],
  ])("%s reads as an empty draft", (_, raw) => {
    expect(readDraft(memoryStore({ [KEY]: raw }))).toEqual(emptyDraft());
  });

  it("keeps a side being prepared, and drops what makes no sense without a session", () => {
    const kept = { ...emptySide("codex"), project: "p", path: "/r.jsonl", title: "T", from: 2, to: 4, requestId: "r1" };
    const orphan = {
      agent: "claude",
      path: null,
      from: 2,
      to: 3,
      requestId: "r2",
      review: side("x", "execution-2", 0),
    };
    const d = readDraft(memoryStore({ [KEY]: JSON.stringify({ baseline: kept, candidate: orphan }) }));
    expect(d.baseline).toEqual({ ...kept, review: null });
    expect(d.candidate).toEqual(emptySide("claude"));
  });

  it("reads a side kept as a bare review as a finished side of its session", () => {
    const bare = { reviewId: "r", promptVersion: "execution-2-task", agent: "codex", sessionPath: "/c.jsonl" };
    const d = readDraft(memoryStore({ [KEY]: JSON.stringify({ baseline: bare, candidate: null }) }));
    expect(d.baseline).toMatchObject({ agent: "codex", path: "/c.jsonl", from: 0, to: 0 });
    expect(d.baseline.review).toMatchObject({ reviewId: "r", captureId: null, modelVersion: null });
    expect(d.candidate).toEqual(emptySide());
  });

  it("survives a round trip through storage", () => {
    const kv = memoryStore();
    const d: Draft = {
      baseline: {
        ...emptySide(),
        project: "-w",
        path: "/s.jsonl",
        title: "S",
        from: 1,
        to: 3,
        review: side("b", "e", 1),
      },
      candidate: { ...emptySide("codex"), project: "x", path: "/t.jsonl", title: "T", from: 2, to: 2, requestId: "q" },
    };
    writeDraft(kv, d);
    expect(readDraft(kv)).toEqual(d);
  });

  it("starts a side over on another session, and only drops its review on other rounds", () => {
    const done = {
      ...emptySide(),
      project: "-w",
      path: "/s.jsonl",
      title: "S",
      from: 1,
      to: 3,
      review: side("b", "e", 1),
    };
    expect(chooseSession(done, "claude", "-w", { path: "/s.jsonl", title: "S" })).toBe(done);
    expect(chooseSession(done, "claude", "-w", { path: "/u.jsonl", title: "U" })).toEqual({
      ...emptySide(),
      project: "-w",
      path: "/u.jsonl",
      title: "U",
    });
    expect(chooseSession(done, "codex", null, null)).toEqual(emptySide("codex"));
    expect(chooseRounds(done, 1, 3)).toBe(done);
    expect(chooseRounds(done, 2, 3)).toEqual({ ...done, from: 2, review: null });
  });

  test.each([
    [0, 0, 5, [1, 5]],
    [2, 4, 5, [2, 4]],
    [4, 2, 5, [4, 2]],
    [3, 9, 5, [3, 5]],
    [7, 9, 5, [5, 5]],
    [2, 3, 0, [2, 3]],
  ])("rounds %i..%i in a session of %i rounds become %j", (from, to, count, want) => {
    expect(fitRounds(from, to, count)).toEqual(want);
  });

  it("makes a comparison only of two finished sides, with the candidate's versions", () => {
    const d = emptyDraft();
    d.baseline = { ...d.baseline, path: "/a", review: side("b", "execution-2-task", 1) };
    expect(comparisonOf(d, "id")).toBeNull();
    d.candidate = { ...d.candidate, path: "/b", review: side("c", "execution-3-task", 2) };
    expect(comparisonOf(d, "id")).toEqual({
      id: "id",
      baseline: d.baseline.review,
      candidate: d.candidate.review,
      modelVersion: 2,
      promptVersion: "execution-3-task",
      metricsVersion: 1,
    });
  });

  it("makes a side of a finished review with the rounds it covers", () => {
    const review = { id: "r", captureId: "c", agent: "codex", sessionPath: "/p", promptVersion: "execution-2-t" };
    expect(sideOf(review, scope)).toEqual({
      reviewId: "r",
      captureId: "c",
      agent: "codex",
      sessionPath: "/p",
      promptVersion: "execution-2-t",
      modelVersion: null,
      scope,
    });
  });

  it("fills in what a saved manual review lacks", () => {
    expect(normalReview({ judgments: [{ dimension: "d", verdict: "same" }, { x: 1 }], taskPairs: "no" })).toEqual({
      judgments: [{ dimension: "d", verdict: "same" }],
      comparability: "unknown",
      taskPairs: [],
    });
    expect(normalReview(null)).toEqual({ judgments: [], comparability: "unknown", taskPairs: [] });
  });

  it("names what the agent reported of a segment and leaves out what it did not", () => {
    const tools = [
      { name: "Bash", count: 3 },
      { name: "Read", count: 3 },
      { name: "Edit", count: 1 },
      { name: "Grep", count: 1 },
    ];
    const full = { modelCalls: 4, totalTokens: 12345, cacheHit: 0.5, estimatedCost: 0.1234, tools };
    setLanguage("zh");
    expect(segmentFacts({ number: 1, firstMessage: 0, lastMessage: 9, statistics: full })).toEqual([
      "4 次模型调用",
      "12,345 个 token",
      "缓存命中 50%",
      "约 $0.12",
      "Bash × 3，Read × 3，Edit × 1",
    ]);
    const bare = { modelCalls: null, totalTokens: null, cacheHit: null, estimatedCost: null, tools: [] };
    expect(segmentFacts({ number: 2, firstMessage: 0, lastMessage: 0, statistics: bare })).toEqual(["无模型调用"]);
    // In the page's language.
    setLanguage("en");
    expect(segmentFacts({ number: 1, firstMessage: 0, lastMessage: 9, statistics: full })).toEqual([
      "4 model calls",
      "12,345 tokens",
      "50% cache hits",
      "about $0.12",
      "Bash × 3, Read × 3, Edit × 1",
    ]);
    setLanguage("ja");
    expect(segmentFacts({ number: 2, firstMessage: 0, lastMessage: 0, statistics: bare })).toEqual([
      "モデル呼び出しなし",
    ]);
    setLanguage("en");
  });
});
