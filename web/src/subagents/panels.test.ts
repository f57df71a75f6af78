import { describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import type { Msg, SessionTranscript } from "../model";
import { ChildCache, MAX_KEPT_MESSAGES, MAX_KEPT_TEXT } from "./cache";
import { SubagentPanels } from "./panels";
import { childMsg } from "../testing/blocks";

const transcript = (path: string, messages: Msg[]): SessionTranscript => ({
  schemaVersion: 1,
  agent: "claude",
  path,
  messages,
});

describe("child transcript cache", () => {
  it("keeps at most four, least recently used out first", () => {
    const c = new ChildCache();
    for (const k of ["a", "b", "c", "d"]) c.put(k, transcript(k, [childMsg("x")]));
    c.get("a");
    c.put("e", transcript("e", [childMsg("x")]));
    expect(c.size).toBe(4);
    expect(c.has("a")).toBe(true);
    expect(c.has("b")).toBe(false);
  });

  it("keeps no more than 8 MiB of text and nothing longer than 6,000 messages", () => {
    const c = new ChildCache();
    const third = "x".repeat(Math.floor(MAX_KEPT_TEXT / 3));
    c.put("a", transcript("a", [childMsg(third)]));
    c.put("b", transcript("b", [childMsg(third)]));
    c.put("c", transcript("c", [childMsg(third)]));
    expect(c.size).toBe(3);
    c.put("d", transcript("d", [childMsg(third)]));
    expect(c.has("a")).toBe(false);
    expect(c.textTotal).toBeLessThanOrEqual(MAX_KEPT_TEXT);

    expect(c.put("huge", transcript("huge", [childMsg("x".repeat(MAX_KEPT_TEXT + 1))]))).toBe(false);
    expect(
      c.put(
        "long",
        transcript(
          "long",
          Array.from({ length: MAX_KEPT_MESSAGES + 1 }, () => childMsg("")),
        ),
      ),
    ).toBe(false);
    expect(
      c.put(
        "limit",
        transcript(
          "limit",
          Array.from({ length: MAX_KEPT_MESSAGES }, () => childMsg("")),
        ),
      ),
    ).toBe(true);
    expect(c.has("huge") || c.has("long")).toBe(false);
  });
});

function backend() {
  const calls: Record<string, unknown>[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (command !== "read_child_session") throw "unexpected " + command;
    calls.push(args);
    if (args.childThreadId === "bad") throw "No verified Claude Code child transcript for this parent";
    if (args.childThreadId === "v2") return { ...transcript("/x", []), schemaVersion: 2 };
    const path = `/h/p/s/subagents/agent-${args.childThreadId}.jsonl`;
    return transcript(path, [childMsg("child " + args.childThreadId)]);
  });
  return { calls, call: makeGate(invoke).call };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("sub-agent panels", () => {
  it("reads a child once, keeps it, and goes deeper from inside the panel", async () => {
    const be = backend();
    const p = new SubagentPanels(be.call);
    p.open("tab", "claude", "/h/p/s.jsonl", "a1");
    expect(p.current("tab")!.loading).toBe(true);
    await flush();
    expect(be.calls).toEqual([{ agent: "claude", parentPath: "/h/p/s.jsonl", childThreadId: "a1" }]);
    const child = p.current("tab")!.transcript!;
    expect(child.messages[0].blocks[0].text).toBe("child a1");

    p.open("tab", "claude", child.path, "g1");
    await flush();
    expect(be.calls.at(-1)).toEqual({ agent: "claude", parentPath: child.path, childThreadId: "g1" });
    expect(p.depth("tab")).toBe(2);
    p.back("tab");
    expect(p.current("tab")!.childId).toBe("a1");

    p.close("tab");
    p.open("tab", "claude", "/h/p/s.jsonl", "a1");
    expect(p.current("tab")!.transcript).toBe(child);
    expect(be.calls).toHaveLength(2);
    expect(p.depth("other")).toBe(0);
  });

  it("shows the backend's refusal and refuses a transcript it cannot read", async () => {
    const be = backend();
    const p = new SubagentPanels(be.call);
    p.open("tab", "claude", "/h/p/s.jsonl", "bad");
    await flush();
    expect(p.current("tab")!.error).toBe("No verified Claude Code child transcript for this parent");
    p.open("tab", "claude", "/h/p/s.jsonl", "v2");
    await flush();
    expect(p.current("tab")!.error).toBe("Unsupported session transcript version or source");
    expect(p.current("tab")!.transcript).toBeNull();
  });
});
