import { describe, expect, it } from "vitest";
import { TraceLoader, changeKind, toolsSource, traceFiles, type Trace, type TraceCall } from "./trace";
import type { Msg } from "../model";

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
        anchorLines: [],
        anchorIds: [],
        turnId: null,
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
