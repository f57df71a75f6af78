import { beforeAll, describe, expect, it } from "vitest";
import { checkTranscript, type Msg, type SessionTranscript } from "./model";
import { keepTrace, type Trace } from "./llm/trace";
import { block } from "./testing/blocks";
import { collectedHeap } from "./testing/heap";

// What a row of the longest lists keeps, measured on the engine's heap: with a few hundred
// thousand messages and requests, each byte a row keeps beyond what it draws is a few hundred
// kilobytes of the page, and a text held twice (by the transcript and by the LLM-request list)
// is the whole session again.

let heap: () => number = () => 0;
beforeAll(async () => {
  heap = await collectedHeap();
});

/** The heap's growth while the caller holds what `build` made, per item, after a full
 * collection: what `build` made and dropped is not counted. */
function heldPerItem<T>(items: number, build: () => T): { kept: T; bytes: number } {
  const before = heap();
  const kept = build();
  return { kept, bytes: (heap() - before) / items };
}

const FILE = "/home/u/.claude/projects/-w-app/5b1c7f0e-0000-4000-8000-000000000003.jsonl";
const uuid = (n: number) => "5b1c7f0e-0000-4000-8000-" + String(n).padStart(12, "0");
// Words of their own per message, so that no two texts are one string.
const words = (n: number, length: number) => ("message " + n + " says ").padEnd(length, "abcdefghij ");

// A session of prompts and answers as read_session answers it, each message naming its parent
// and turn by id, parsed from text as the page parses it.
function sessionAnswer(count: number, textLength: number): unknown {
  const messages = Array.from({ length: count }, (_, n) => {
    const user = n % 2 === 0;
    return {
      msgId: "m" + uuid(n).replace(/-/g, "") + "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6",
      uuid: uuid(n),
      role: user ? "user" : "assistant",
      timestamp: new Date(Date.UTC(2025, 5, 10) + n * 1500).toISOString(),
      model: user ? null : "claude-sonnet-4-5-20250929",
      turnId: uuid(n - (n % 2)),
      parentUuid: n === 0 ? undefined : uuid(n - 1),
      ...(user ? {} : { phase: "final" }),
      sourceLocator: { kind: "jsonl", path: FILE, line: n + 1 },
      sidechain: false,
      blocks: [block("text", { blockId: "B1", text: words(n, textLength) })],
    };
  });
  return JSON.parse(JSON.stringify({ schemaVersion: 1, agent: "claude", path: FILE, messages }));
}

// The settings of a turn, sent with every request word for word.
const SETTINGS = JSON.stringify({ approval_policy: "on-request", cwd: "/w/app", model: "gpt-5-codex" }).repeat(20);

// Its trace as read_llm_trace answers it: a request per answer, sent the turn's settings and
// its prompt, answering with the answer's words.
function traceAnswer(messages: number, textLength: number): Trace {
  const calls = [];
  const evidence = [];
  for (let n = 1; n < messages; n += 2) {
    calls.push({
      id: "req_" + n,
      line: n + 1,
      anchorLines: [n + 1],
      anchorIds: [uuid(n)],
      turnId: null,
      model: "claude-sonnet-4-5-20250929",
      evidence: [evidence.length, evidence.length + 1, evidence.length + 2],
      gaps: ["No request record is tied to this response: its input and tools are unknown"],
      startedAtMs: Date.UTC(2025, 5, 10) + n * 1500,
      response: { text: words(n, textLength), tools: [] },
    });
    evidence.push({ line: n, scope: "turn", kind: "environment", label: "settings", text: SETTINGS });
    evidence.push({ line: n, scope: "turn", kind: "input", label: "user", text: words(n - 1, textLength) });
    evidence.push({ line: n + 1, scope: "response", kind: "output", label: "assistant", text: words(n, textLength) });
  }
  return JSON.parse(JSON.stringify({ calls, evidence, events: [] })) as Trace;
}

describe("what a row of the longest lists keeps", () => {
  const count = 20000;
  const textLength = 600;

  it("a transcript row keeps its message's fields, each repeated text and id once", () => {
    const { kept, bytes } = heldPerItem(count, () => checkTranscript(sessionAnswer(count, textLength), "claude"));
    const m = kept.messages[1];
    expect(Object.keys(m)).toEqual([
      "msgId",
      "uuid",
      "role",
      "timestamp",
      "model",
      "turnId",
      "parentUuid",
      "phase",
      "sourceLocator",
      "sidechain",
      "blocks",
    ]);
    // Its words, and some 525 bytes of fields, ids and objects (measured: 1,125 in all; 1,236
    // with each message's parent and turn ids copies of their own, 1,372 as parsed).
    expect(bytes).toBeLessThan(textLength + 580);
  });

  it("an LLM-request row keeps what it draws, the session's words held by the transcript alone", () => {
    const session = checkTranscript(sessionAnswer(count, textLength), "claude");
    const messages: readonly Msg[] = session.messages;
    const calls = count / 2;
    const { kept, bytes } = heldPerItem(calls, () => keepTrace(traceAnswer(count, textLength), messages, FILE));
    expect(Object.keys(kept.calls[0])).toEqual(["id", "line", "model", "evidence", "gaps", "startedAtMs", "response"]);
    expect(Object.keys(kept.evidence[0])).toEqual(["line", "scope", "kind", "label", "text"]);
    expect(kept.evidence[2].text).toBe(messages[1].blocks[0].text);
    expect(kept.calls[0].response?.text).toBe(messages[1].blocks[0].text);
    // A request, its three inputs and its answer: some 490 bytes, where the texts as parsed
    // from the answer held 3,400 more.
    expect(bytes).toBeLessThan(textLength);
    expect((session as SessionTranscript).messages.length).toBe(count);
  });
});
