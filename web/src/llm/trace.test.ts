import { describe, expect, it, vi } from "vitest";
import {
  TraceKeeper,
  TraceLoader,
  changeKind,
  keepTrace,
  toolsSource,
  traceFiles,
  type FileTrace,
  type Trace,
  type TraceCall,
  type TraceEvidence,
} from "./trace";
import type { Block, Msg } from "../model";
import { JsonPieces } from "../json_pieces";

const msg = (path: string, kind: "jsonl" | "codexProjection" = "jsonl") =>
  ({ sourceLocator: { kind, path } }) as unknown as Msg;

describe("traceFiles", () => {
  it("collects message files, the JSONL session path, else a codex identity", () => {
    expect(traceFiles([msg("/a.jsonl"), msg("/b.jsonl"), msg("/a.jsonl")], "/s.JSONL")).toEqual([
      "/a.jsonl",
      "/b.jsonl",
      "/s.JSONL",
    ]);
    expect(traceFiles([msg("x", "codexProjection")], "codex://t1")).toEqual(["codex://t1"]);
    expect(traceFiles([], "relative.jsonl")).toEqual([]);
  });
});

describe("TraceLoader", () => {
  it("skips failing files and drops the answers of a superseded load", async () => {
    const empty = { calls: [], evidence: [], events: [] };
    let release: () => void = () => {};
    const slow = new Promise<void>((r) => (release = r));
    const loader = new TraceLoader(async (_agent, path) => {
      if (path === "bad") throw new Error("nope");
      if (path === "slow") await slow;
      return empty;
    });
    const seen: string[][] = [];
    const first = loader.load("claude", ["slow"], (ft) => seen.push(ft.map((f) => "old:" + f.file)));
    await loader.load("claude", ["bad", "good"], (ft) => seen.push(ft.map((f) => f.file)));
    release();
    await first;
    expect(seen.at(-1)).toEqual(["good"]);
    expect(seen.flat()).not.toContain("old:slow");
  });
});

describe("TraceLoader cutting items as they are parsed", () => {
  it("keeps of each call and input what the view keeps, whether the reader cut them or not", async () => {
    const answer = {
      calls: [
        {
          id: "r1",
          line: 2,
          anchorLines: [2],
          anchorIds: ["a"],
          turnId: null,
          model: "m",
          evidence: [0, 1],
          gaps: [],
          response: { text: "hi", tools: [] },
        },
      ],
      evidence: [
        { line: 1, scope: "turn", kind: "input", label: "user", text: "ask" },
        { line: 2, scope: "response", kind: "output", label: "assistant", text: "hi" },
      ],
      events: [],
    };
    const text = JSON.stringify(answer);
    const kept: FileTrace[][] = [];
    for (const cuts of [true, false]) {
      const loader = new TraceLoader(async (_agent, _path, keep) => {
        const parser = new JsonPieces(cuts ? keep : undefined);
        parser.feed(text);
        return parser.end();
      });
      await loader.load("claude", ["/s.jsonl"], (ft) => kept.push(ft));
    }
    const [streamed, whole] = [kept[1][0].trace, kept[3][0].trace];
    expect(streamed).toEqual(whole);
    expect(streamed.calls[0]).toEqual({
      id: "r1",
      line: 2,
      model: "m",
      evidence: [0, 1],
      gaps: [],
      response: { text: "hi", tools: [] },
    });
    expect(streamed.evidence).toEqual(answer.evidence);
  });
});

describe("background changes and tool sources", () => {
  it("tells values, deltas and removals apart", () => {
    expect(changeKind({ line: 1, kind: "k", label: "l", value: "" })).toBe("value");
    expect(changeKind({ line: 1, kind: "k", label: "l", delta: "d" })).toBe("delta");
    expect(changeKind({ line: 1, kind: "k", label: "l" })).toBe("removed");
  });
  it("links a call to the call whose tool definitions apply, never to itself", () => {
    const call = (id: string, previousToolsCallId?: string) =>
      ({
        id,
        line: 1,
        model: null,
        evidence: [],
        gaps: [],
        previousToolsCallId,
      }) as TraceCall;
    const trace: Trace = {
      calls: [call("a", "a"), call("b", "a"), call("c", "gone"), call("d")],
      evidence: [],
      events: [],
    };
    expect(trace.calls.map((c) => toolsSource(trace, c)?.id ?? null)).toEqual([null, "a", null, null]);
  });
});

describe("what the LLM-request list keeps", () => {
  // Calls as the answer gives them: the lines and ids they were found by, their turn and
  // order beside what is drawn, and texts that repeat from call to call.
  const answerCall = (i: number) => ({
    id: "req_" + i,
    line: 2 * i + 1,
    anchorLines: [2 * i, 2 * i + 1],
    anchorIds: ["5b1c7f0e-0000-4000-8000-" + String(i).padStart(12, "0"), "a-" + i],
    turnId: "turn-" + (i >> 2),
    sequence: i,
    model: "claude-sonnet-4-5-20250929",
    evidence: [i % 3, 3],
    gaps: i % 2 ? ["No request record is tied to this response: its input and tools are unknown"] : [],
    startedAtMs: 1_750_000_000_000 + i,
    response: { text: "answer " + i, tools: [] },
    ...(i % 100 === 99 ? { previousToolsCallId: "req_2" } : {}),
  });

  it("keeps of each call what its row and its body draw, and no more", () => {
    const answer = {
      calls: Array.from({ length: 2000 }, (_, i) => answerCall(i)),
      evidence: [0, 1, 2, 3].map((k) => ({ line: 1, scope: "request", kind: "text", label: "L" + k, text: "in " + k })),
      events: [],
      partial: true,
    } as unknown as Trace;
    const kept = keepTrace(answer);
    expect(Object.keys(kept.calls[99]).sort()).toEqual([
      "evidence",
      "gaps",
      "id",
      "line",
      "model",
      "previousToolsCallId",
      "response",
      "startedAtMs",
    ]);
    const { anchorLines, anchorIds, turnId, sequence, ...drawn } = answerCall(99);
    expect([anchorLines.length, anchorIds.length, typeof turnId, sequence]).toEqual([2, 2, "string", 99]);
    expect(kept.calls[99]).toEqual(drawn);
    expect(kept.calls[98].gaps).toEqual([]);
    expect(kept.evidence).toEqual(answer.evidence);
    expect(kept.partial).toBe(true);
    // Measured as the answer's text: a call keeps about a third less than it came as.
    const perCall = (t: Trace) => JSON.stringify(t.calls).length / t.calls.length;
    expect(perCall(kept)).toBeLessThan(0.7 * perCall(answer));
  });
});

describe("a tool's result sent to the model", () => {
  const file = "/p/s.jsonl";
  const result = (id: string, text: string, isError = false): Block =>
    ({
      blockId: "B1",
      kind: "tool_result",
      text,
      toolId: id,
      isError,
      toolName: null,
      toolInput: null,
      filePath: null,
      diff: null,
      imageSrc: null,
    }) as Block;
  const message = (line: number, blocks: Block[], path = file): Msg =>
    ({
      msgId: "m" + line,
      uuid: null,
      role: "user",
      timestamp: null,
      model: null,
      sidechain: false,
      blocks,
      sourceLocator: { kind: "jsonl", path, line },
    }) as Msg;
  // As the trace writes a result block out: its members in order, two spaces deep.
  const written = (id: string, text: string, error = "") =>
    `{\n  "content": ${JSON.stringify(text)},${error}\n  "tool_use_id": "${id}",\n  "type": "tool_result"\n}`;
  const input = (line: number, text: string): TraceEvidence => ({
    line,
    scope: "turn",
    kind: "toolResult",
    label: "t",
    text,
  });
  const long = (k: number) => `line ${k}\n\t"quoted" \\ é 😀 \u0001 \ud800 \u2028 </b>`.repeat(200);

  it("is held once, by the message, when it is the message's result written out", () => {
    const messages = [
      message(3, [result("toolu_1", long(1))]),
      message(5, [result("toolu_2", long(2), true)]),
      message(7, [result("toolu_3", long(3))]),
      message(9, [result("toolu_4", long(4))], "/p/other.jsonl"),
    ];
    const evidence = [
      input(3, written("toolu_1", long(1))),
      input(5, written("toolu_2", long(2), '\n  "is_error": true,')),
      input(7, written("toolu_3", long(3) + "cut")),
      input(9, written("toolu_4", long(4))),
      { ...input(3, "user words"), kind: "input" },
    ];
    const answer = { calls: [], evidence: evidence.map((e) => ({ ...e })), events: [] } as Trace;
    const kept = keepTrace(answer, messages, file).evidence;
    // What each item holds as its own: the shared results hold no text.
    const own = kept.map((e) => (Object.getOwnPropertyDescriptor(e, "text")?.value as string | undefined)?.length ?? 0);
    expect(own.map((n) => n > 0)).toEqual([false, false, true, true, true]);
    expect(kept.map((e) => e.text)).toEqual(evidence.map((e) => e.text));
    expect(kept.map(({ line, scope, kind, label }) => ({ line, scope, kind, label }))).toEqual(
      evidence.map(({ line, scope, kind, label }) => ({ line, scope, kind, label })),
    );
    expect(own.reduce((a, b) => a + b)).toBeLessThan(0.55 * evidence.reduce((a, e) => a + e.text.length, 0));
    // The same kept when the answer's inputs are cut as it is parsed, their text read from the
    // answer's JSON (which may write any character past ASCII as an escape) without parsing it.
    const json = JSON.stringify(answer);
    for (const text of [
      json,
      json.replace(/[^\x00-\x7f]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0")),
    ]) {
      const keeper = new TraceKeeper(messages, file);
      const parser = new JsonPieces(keeper.item);
      const parse = vi.spyOn(JSON, "parse");
      parser.feed(text);
      const streamed = keeper.keep(parser.end() as Trace).evidence;
      const parsedLong = parse.mock.calls.filter(([t]) => String(t).length > 1000).length;
      parse.mockRestore();
      expect(streamed.map((e) => e.text)).toEqual(evidence.map((e) => e.text));
      expect(streamed.map((e) => Object.getOwnPropertyDescriptor(e, "text") === undefined)).toEqual(
        own.map((n) => n === 0),
      );
      // The results a message holds were never parsed: only the two inputs kept as they came.
      expect(parsedLong).toBe(2);
    }
    // Without the session's messages each input is kept as it came.
    expect(keepTrace(answer).evidence).toEqual(answer.evidence);
  });
});
