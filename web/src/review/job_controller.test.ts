import { describe, expect, it } from "vitest";
import { typedCall } from "../api";
import type { Msg } from "../model";
import { memoryStore } from "../prefs";
import { block } from "../testing/blocks";
import { ReviewJobController, type ReviewJobOptions, type ReviewSubject } from "./job_controller";

const msg = (i: number, role: string, text: string): Msg => ({
  msgId: `m${i}`,
  uuid: `m${i}`,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [block("text", { blockId: `m${i}:0`, text })],
});
const messages = [msg(0, "user", "first task"), msg(1, "assistant", "done"), msg(2, "user", "second task")];
const digest = Array.from({ length: 32 }, (_, i) => i);

function subject(over: Partial<ReviewSubject> = {}): ReviewSubject {
  return {
    agent: "claude",
    path: "/h/s.jsonl",
    project: "-h",
    title: "S",
    messages,
    digest,
    loading: false,
    version: 1,
    ...over,
  };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

describe("review job controller", () => {
  it("answers a stale session by asking for a fresh read once, then previews the new transcript", async () => {
    const calls: string[] = [];
    let stale = true;
    const call = async (command: string): Promise<unknown> => {
      calls.push(command);
      if (command === "review_selection_preview") {
        if (stale) throw new Error("REVIEW_STALE: the session changed");
        return { inputTokens: 10, materialLimit: 100, segmentCount: 1, omittedBlocks: 0 };
      }
      if (command === "get_review_model_config") return { version: 1 };
      throw new Error(`unexpected ${command}`);
    };
    let rereads = 0;
    const options = (over: Partial<ReviewSubject> = {}): ReviewJobOptions => ({
      subject: subject(over),
      api: typedCall(call),
      kv: memoryStore(),
      from: 1,
      to: 2,
      question: "",
      reread: () => rereads++,
    });
    const c = new ReviewJobController(options());
    let changes = 0;
    c.subscribe(() => changes++);

    await c.runPreview();
    expect(rereads).toBe(1);
    expect(c.state.preview).toBeNull();
    expect(c.state.notice).not.toBeNull();
    expect(c.state.phase).toBe("idle");

    // While the session is being read again nothing is asked; once it is in,
    // the preview is taken once and not again.
    c.update(options({ loading: true }));
    c.refreshIfWanted();
    expect(calls.filter((x) => x === "review_selection_preview")).toHaveLength(1);
    stale = false;
    c.update(options({ digest: digest.map((d) => d + 1), version: 2 }));
    c.refreshIfWanted();
    await flush();
    c.refreshIfWanted();
    await flush();
    expect(calls.filter((x) => x === "review_selection_preview")).toHaveLength(2);
    expect(c.state.preview).not.toBeNull();
    expect(c.previewCurrent).toBe(true);
    expect(changes).toBeGreaterThan(0);

    // A preview of another span is no longer current.
    c.update({ ...options({ digest: digest.map((d) => d + 1), version: 2 }), to: 1 });
    expect(c.previewCurrent).toBe(false);
  });
});
