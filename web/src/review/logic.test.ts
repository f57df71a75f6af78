import { describe, expect, test } from "vitest";
import type { Block, Msg } from "../model";
import {
  acceptsOrigin,
  applyUpdate,
  checkServicePreview,
  EMPTY_PROGRESS,
  errorAction,
  executionSnapshot,
  latestKey,
  makeOrigin,
  modelConfigured,
  modelDraft,
  originKey,
  parseOrigin,
  parsePending,
  pendingKey,
  reviewErrorCode,
  rounds,
  selectRounds,
} from "./logic";
import { block } from "../testing/blocks";

let n = 0;
const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => {
  const id = `m${n++}`;
  return {
    msgId: id,
    uuid: id,
    role,
    timestamp: null,
    model: null,
    sidechain: false,
    blocks: blocks.map((b, i) => ({ ...b, blockId: b.blockId || `${id}:${i}` })),
    ...extra,
  };
};
const prompt = (text: string) => msg("user", [block("text", { text })]);
const call = (tool: string, id: string) => msg("assistant", [block("tool_use", { toolName: tool, toolId: id })]);
const result = (id: string, isError = false) => msg("user", [block("tool_result", { toolId: id, isError })]);

describe("rounds", () => {
  test("a round runs from one prompt to the next; tool results and meta messages start none", () => {
    const ms = [
      msg("system", [block("text", { text: "preamble" })]),
      prompt("fix it"),
      call("Bash", "t1"),
      result("t1"),
      msg("user", [block("text", { text: "caveat" })], { metaKind: "meta" }),
      prompt("again"),
      call("Bash", "t2"),
    ];
    const rs = rounds(ms);
    expect(rs.map((r) => [r.number, r.first, r.last, r.prompt])).toEqual([
      [1, 0, 4, "fix it"],
      [2, 5, 6, "again"],
    ]);
    expect(selectRounds(rs, 2, 2)).toEqual({ indices: [5, 6], turnStarts: [5] });
    expect(selectRounds(rs, 1, 2).turnStarts).toEqual([0, 5]);
    expect(rounds([])).toEqual([]);
  });
});

describe("execution snapshot", () => {
  test("failures, retries and tool evidence of the selected messages only", () => {
    const ms = [
      prompt("go"), // 0
      call("Bash", "a"), // 1
      result("a", true), // 2 failure of Bash
      call("Read", "b"), // 3 another tool: not a retry
      result("b"), // 4
      call("Bash", "c"), // 5 retry of the Bash failure
      result("c"), // 6
      call("Edit", "d"), // 7
      result("d", true), // 8 failure, never retried
      call("Grep", "e"), // 9 not selected
    ];
    const snap = executionSnapshot(ms, [0, 1, 2, 3, 4, 5, 6, 7, 8]);
    const at = (i: number) => ({ messageIndex: i, blockIndex: 0, msgId: ms[i].msgId, blockId: `${ms[i].msgId}:0` });
    expect(snap).toEqual({
      version: 1,
      calls: 4,
      knownResults: 4,
      failureCount: 2,
      comparableRetries: 2,
      knownRetries: 1,
      retryCount: 1,
      duration: null,
      requirementsDigest: null,
      failures: [at(2), at(8)],
      retries: [{ feedback: at(2), action: at(5) }],
      toolEvidence: [at(1), at(3), at(5), at(7)],
    });
  });

  test("a failure whose call lies outside the selection cannot be compared; duration spans the timestamps", () => {
    const ms = [
      call("Bash", "a"),
      { ...result("a", true), timestamp: "2026-01-01T00:00:00Z" },
      { ...call("Bash", "b"), timestamp: "2026-01-01T00:01:30Z" },
    ];
    const snap = executionSnapshot(ms, [1, 2, 2]);
    expect(snap.failureCount).toBe(1);
    expect(snap.comparableRetries).toBe(0);
    expect(snap.retries).toEqual([]);
    expect(snap.duration).toBe(90);
    expect(snap.toolEvidence.map((l) => l.messageIndex)).toEqual([2]);
  });
});

describe("error codes", () => {
  const known = new Set(["report.error.REVIEW_INVALID_PLAN", "report.error.REVIEW_PREVIEW_STALE"]);
  test.each([
    ["REVIEW_STALE", { kind: "refresh" }],
    ["failed: REVIEW_TOO_LARGE", { kind: "text", key: "review.error.tooLarge" }],
    ["REVIEW_RUNTIME_PORT_IN_USE", { kind: "text", key: "review.error.portInUse" }],
    ["x REVIEW_RUNTIME_UNAVAILABLE then REVIEW_STALE", { kind: "text", key: "review.error.unavailable" }],
    ["REVIEW_INVALID_PLAN", { kind: "text", key: "report.error.REVIEW_INVALID_PLAN" }],
    ["EVIDENCE_STORAGE_ERROR", { kind: "generic", code: "EVIDENCE_STORAGE_ERROR" }],
    ["INVALID_REQUEST", { kind: "generic", code: null }],
    ["Cannot read session: gone", { kind: "generic", code: null }],
  ])("%s", (text, action) => {
    expect(errorAction(text, (k) => known.has(k))).toEqual(action);
  });
  test("the code ends at the last letter or digit", () => {
    expect(reviewErrorCode("(REVIEW_NOT_FOUND_).")).toBe("REVIEW_NOT_FOUND");
    expect(reviewErrorCode("review_stale")).toBeNull();
  });
});

describe("preview comparison", () => {
  const shown = { segmentCount: 2, inputTokens: 900 };
  const service = {
    segmentCount: 2,
    inputTokens: 900,
    modelVersion: 3,
    promptVersion: "execution-2-task",
    questionPromptVersion: "execution-2-question",
  };
  test.each([
    ["agrees", service, false, { ok: true, modelVersion: 3, promptVersion: "execution-2-task" }],
    [
      "a question picks its prompt",
      service,
      true,
      { ok: true, modelVersion: 3, promptVersion: "execution-2-question" },
    ],
    [
      "no segment count",
      { ...service, segmentCount: undefined },
      false,
      { ok: false, code: "REVIEW_SERVICE_UPGRADE_REQUIRED" },
    ],
    ["other segments", { ...service, segmentCount: 3 }, false, { ok: false, code: "REVIEW_INVALID_PLAN" }],
    ["other tokens", { ...service, inputTokens: 901 }, false, { ok: false, code: "REVIEW_INVALID_PLAN" }],
    ["new model", { ...service, modelVersion: 4 }, false, { ok: false, code: "REVIEW_PREVIEW_STALE", modelVersion: 4 }],
    [
      "no prompt",
      { ...service, promptVersion: undefined },
      false,
      { ok: false, code: "REVIEW_SERVICE_UPGRADE_REQUIRED" },
    ],
    [
      "no question prompt",
      { ...service, questionPromptVersion: undefined },
      true,
      { ok: false, code: "REVIEW_SERVICE_UPGRADE_REQUIRED" },
    ],
  ])("%s", (_, answer, asked, expected) => {
    expect(checkServicePreview(shown, 3, answer, asked)).toEqual(expected);
  });
  test("a configuration without a version, or version 0, is not configured", () => {
    expect(modelConfigured({ baseUrl: "", modelId: "", hasKey: false })).toBe(false);
    expect(modelConfigured({ baseUrl: "", modelId: "", hasKey: false, version: 0 })).toBe(false);
    expect(modelConfigured({ baseUrl: "u", modelId: "m", hasKey: true, version: 2 })).toBe(true);
  });
});

describe("progress", () => {
  test("assessments are skipped; segments are applied by number", () => {
    const seg = (number: number, c: string) => ({
      number,
      firstMessage: 0,
      lastMessage: 1,
      assessments: [{ dimension: "d", rating: "pass", comment: c, evidenceIds: [] }],
    });
    let s = applyUpdate(EMPTY_PROGRESS, { completed: 1, total: 3, segments: [seg(1, "a")] });
    s = applyUpdate(s, { dimension: "d", rating: "concern", comment: "ignored", evidenceIds: [] });
    s = applyUpdate(s, { completed: 2, total: 3, segments: [seg(2, "b"), seg(1, "a2")] });
    expect(s.completed).toBe(2);
    expect(s.segments.map((x) => x.assessments[0].comment)).toEqual(["a2", "b"]);
  });
});

describe("model draft", () => {
  test.each([
    ["keep", "", { draft: { baseUrl: "http://h", modelId: "m", keyAction: "keep" } }],
    ["clear", "ignored", { draft: { baseUrl: "http://h", modelId: "m", keyAction: "clear" } }],
    ["replace", "sk-1", { draft: { baseUrl: "http://h", modelId: "m", keyAction: "replace", apiKey: "sk-1" } }],
    ["replace", "", { error: "keyRequired" }],
  ] as const)("%s %s", (action, key, expected) => {
    expect(modelDraft(" http://h ", "  m\n", action, key)).toEqual(expected);
  });
});

describe("storage keys", () => {
  test("keys and records as they are kept", () => {
    expect(originKey("ab")).toBe("review-origin:ab");
    expect(latestKey("codex", "/h/s.jsonl")).toBe("execution-review-latest:codex:/h/s.jsonl");
    expect(pendingKey("u-1")).toBe("execution-review-pending:u-1");
    const digest = Array.from({ length: 32 }, (_, i) => i);
    const meta = {
      id: "s",
      fileName: "s.jsonl",
      path: "/h/p/s.jsonl",
      title: "A title",
      cwd: null,
      created: null,
      modified: 1,
      size: 2,
      messageCount: 3,
      codexInternal: false,
      codexArchived: false,
    };
    const origin = makeOrigin("-p", "claude", meta, digest);
    expect(origin.session.title).toBe("s.jsonl");
    expect(parseOrigin(JSON.parse(JSON.stringify(origin)))).toEqual(origin);
    expect(parseOrigin({ ...origin, digest: [1, 2] })).toBeNull();
    expect(parseOrigin({ ...origin, agent: "gemini" })).toBeNull();
    expect(parsePending({ requestId: "r", captureId: "c", promptVersion: "p", modelVersion: 1 })).toBeNull();
    expect(
      parsePending({ requestId: "r", captureId: "c", promptVersion: "p", modelVersion: 1, agent: "codex", path: "/x" }),
    ).toMatchObject({ question: null });
  });

  test("an opened session is the reviewed one only by digest or a matched prefix", () => {
    const d = Array.from({ length: 32 }, () => 7);
    expect(acceptsOrigin({ watchDigest: d }, d)).toEqual({ all: true, count: null });
    expect(acceptsOrigin({ watchDigest: d.map(() => 8), matchedMessageCount: 4 }, d)).toEqual({ all: false, count: 4 });
    expect(acceptsOrigin({ watchDigest: d.map(() => 8), matchedMessageCount: 0 }, d)).toBeNull();
    expect(acceptsOrigin({}, d)).toBeNull();
  });
});
