// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { Msg } from "../model";
import { memoryStore } from "../prefs";
import type { Tab } from "../reader/store";
import { ReviewPanel } from "./ReviewPanel";
import { block } from "../testing/blocks";
import { unsaved } from "../app/unsaved";
import { holdCalls } from "../testing/held";

const CAPTURE = "a".repeat(64);
const msg = (i: number, role: string, blocks: Partial<Msg["blocks"][number]>[]): Msg => ({
  msgId: `m${i}`,
  uuid: `m${i}`,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: blocks.map((b, k) => block("text", { blockId: `m${i}:${k}`, ...b })),
});
const messages = [
  msg(0, "user", [{ text: "first task" }]),
  msg(1, "assistant", [{ kind: "tool_use", toolName: "Bash", toolId: "t1" }]),
  msg(2, "user", [{ kind: "tool_result", toolId: "t1", isError: true }]),
  msg(3, "user", [{ text: "second task" }]),
  msg(4, "assistant", [{ text: "done" }]),
];
const digest = Array.from({ length: 32 }, (_, i) => i);
const tab = {
  id: "claude:/h/s.jsonl",
  agent: "claude",
  project: "-h",
  path: "/h/s.jsonl",
  title: "Session",
  messages,
  digest,
  loading: false,
  version: 1,
} as unknown as Tab;

type Script = Record<string, (args: Record<string, unknown>) => unknown>;

function backend(script: Script) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    const answer = script[command];
    if (!answer) throw new Error(`Command ${command} not found`);
    return answer(args);
  };
  return { calls, call };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
});

async function mount(
  call: (c: string, a: Record<string, unknown>) => Promise<unknown>,
  kv = memoryStore(),
  shown: Tab = tab,
) {
  root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(h(ReviewPanel, { tab: shown, call, kv, onClose: () => {} }), root);
  });
  await settle();
  return kv;
}
const click = async (selector: string) => {
  await act(async () => (root.querySelector(selector) as HTMLElement).click());
  await settle();
};

const PREVIEW = { inputTokens: 120, materialLimit: 200000, segmentCount: 1, omittedBlocks: 0 };
const SERVICE = {
  segmentCount: 1,
  inputTokens: 120,
  modelVersion: 0,
  promptVersion: "execution-2-task",
  questionPromptVersion: "execution-2-question",
};

/** A service that previews and checks every selection as planned. */
const READY: Script = {
  review_history: () => [],
  review_selection_preview: () => PREVIEW,
  get_review_model_config: () => ({ baseUrl: "", modelId: "", hasKey: false }),
  capture_review_evidence: () => ({ captureId: CAPTURE, tokenCount: 120, missingLocations: [] }),
  review_preview: () => SERVICE,
};

describe("review panel", () => {
  it("previews, captures with the page's snapshot, starts and shows the assessments as text", async () => {
    let channel: { onmessage: (m: unknown) => void } | null = null;
    let finish: (v: unknown) => void = () => {};
    const { calls, call } = backend({
      ...READY,
      review_start: (args) => {
        channel = args.onAssessment as typeof channel;
        return new Promise((r) => (finish = r));
      },
    });
    const kv = await mount(call);
    await click(".review-preview");
    expect(calls.find(([c]) => c === "review_selection_preview")?.[1]).toEqual({
      agent: "claude",
      path: "/h/s.jsonl",
      watchDigest: digest,
      selectedIndices: [0, 1, 2, 3, 4],
      contextIndices: [],
      turnStarts: [0, 3],
      includeStatistics: true,
    });
    expect(root.querySelector(".review-config")?.textContent).toMatch(/built-in assessor/);
    await click(".review-start");
    const capture = calls.find(([c]) => c === "capture_review_evidence")![1];
    expect(capture.historyScope).toEqual({ title: "Session", firstRound: 1, lastRound: 2 });
    expect(capture.executionSnapshot).toMatchObject({ version: 1, failureCount: 1, calls: 1 });
    const start = calls.find(([c]) => c === "review_start")![1];
    expect(start).toMatchObject({
      captureId: CAPTURE,
      modelVersion: 0,
      promptVersion: "execution-2-task",
      resume: false,
    });
    expect(start.question).toBeUndefined();
    const requestId = start.requestId as string;
    expect(JSON.parse(kv.getItem("execution-review-pending:" + requestId) ?? "null")).toMatchObject({
      captureId: CAPTURE,
    });
    expect(JSON.parse(kv.getItem("review-origin:" + CAPTURE) ?? "null")).toMatchObject({ projectKey: "-h", digest });

    const segment = {
      number: 1,
      firstMessage: 0,
      lastMessage: 4,
      assessments: [{ dimension: "care", rating: "concern", comment: "<i>x</i>", evidenceIds: ["M1.B0"] }],
    };
    await act(async () => {
      channel!.onmessage({ dimension: "care", rating: "concern", comment: "ignored", evidenceIds: [] });
      channel!.onmessage({ completed: 1, total: 2, segments: [segment] });
    });
    expect(root.querySelector(".progress-line")?.textContent).toMatch(/1 of 2 segments/);
    await act(async () => finish({ id: requestId, promptVersion: "execution-2-task", segmentDetails: [segment] }));
    await settle();
    const comment = root.querySelector(".review-result .comment");
    expect(comment?.textContent).toBe("<i>x</i>");
    expect(comment?.querySelector("i")).toBeNull();
    expect(kv.getItem("execution-review-pending:" + requestId)).toBeNull();
    expect(JSON.parse(kv.getItem("execution-review-latest:claude:/h/s.jsonl") ?? "null")).toEqual({
      requestId,
      captureId: CAPTURE,
    });
  });

  it.each([
    ["a changed model version", { ...SERVICE, modelVersion: 3 }, /review model changed/, 2],
    ["another plan", { ...SERVICE, segmentCount: 2 }, /planned this review differently/, 1],
    ["an old service", { ...SERVICE, segmentCount: undefined }, /too old/, 1],
  ])("%s stops before the review starts", async (_, service, text, previews) => {
    const { calls, call } = backend({
      review_history: () => [],
      review_selection_preview: () => PREVIEW,
      get_review_model_config: () => ({ baseUrl: "", modelId: "", hasKey: false, version: 0 }),
      capture_review_evidence: () => ({ captureId: CAPTURE, tokenCount: 1, missingLocations: [] }),
      review_preview: () => service,
    });
    await mount(call);
    await click(".review-preview");
    await click(".review-start");
    expect(root.querySelector(".error-line")?.textContent).toMatch(text);
    expect(calls.filter(([c]) => c === "review_start")).toEqual([]);
    expect(calls.filter(([c]) => c === "review_selection_preview")).toHaveLength(previews);
  });

  it("a job left running by an earlier page is followed, cancelled and polled until it has stopped", async () => {
    const kv = memoryStore();
    const job = {
      requestId: "0b0e8f40-6a2b-4c1e-9d7e-0a1b2c3d4e5f",
      captureId: CAPTURE,
      modelVersion: 0,
      promptVersion: "execution-2-task",
      question: null,
      agent: "claude",
      path: "/h/s.jsonl",
      startedAt: 1,
    };
    kv.setItem(
      "execution-review-latest:claude:/h/s.jsonl",
      JSON.stringify({ requestId: job.requestId, captureId: CAPTURE }),
    );
    kv.setItem("execution-review-pending:" + job.requestId, JSON.stringify(job));
    const states = ["RUNNING", "CANCELLING", "CANCELLING", "CANCELLED"];
    const { calls, call } = backend({
      review_history: () => [],
      review_progress: () => ({ state: states.shift() ?? "CANCELLED", extraction: { completed: 1, total: 3 } }),
      review_cancel: () => null,
    });
    await mount(call, kv);
    expect(root.querySelector(".progress-line")?.textContent).toMatch(/1 of 3 segments/);
    await click(".review-cancel");
    expect(calls.filter(([c]) => c === "review_cancel")).toEqual([["review_cancel", { requestId: job.requestId }]]);
    await act(async () => {
      for (let i = 0; i < 40 && states.length > 0; i++) await new Promise((r) => setTimeout(r, 100));
    });
    await act(async () => new Promise((r) => setTimeout(r, 1100)));
    await settle();
    expect(calls.filter(([c]) => c === "review_progress")).toHaveLength(4);
    expect(root.querySelector(".error-line")?.textContent).toBe("The review was cancelled.");
    expect(root.querySelector(".review-progress")).toBeNull();
    expect(kv.getItem("execution-review-pending:" + job.requestId)).toBeNull();
  });

  it("keeps the question and the span of each session while the page runs, as unsaved work until sent", async () => {
    const { calls, call } = backend({
      ...READY,
      review_start: () => new Promise(() => {}),
    });
    const field = () => root.querySelector<HTMLTextAreaElement>("textarea[name=review-question]")!;
    const from = () => root.querySelector<HTMLSelectElement>("select[name=review-from]")!;
    const reopen = async (shown: Tab = tab) => {
      render(null, root);
      root.remove();
      await mount(call, memoryStore(), shown);
    };
    await mount(call);
    // Shown before any preview, so a question kept from earlier is seen at once.
    expect(field().value).toBe("");
    await act(async () => {
      field().value = "Were the tests run?";
      field().dispatchEvent(new Event("input", { bubbles: true }));
      from().value = "2";
      from().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(unsaved.works().map((w) => w.label())).toEqual(["the question for the reviewer in “Session”"]);

    await reopen({ ...tab, id: "claude:/h/t.jsonl", path: "/h/t.jsonl", title: "Other" } as Tab);
    expect(field().value).toBe("");
    expect(from().value).toBe("1");
    await reopen();
    expect(field().value).toBe("Were the tests run?");
    expect(from().value).toBe("2");
    expect(unsaved.any).toBe(true);

    // Sent with a review, the question is in it.
    await click(".review-preview");
    expect(calls.find(([c]) => c === "review_selection_preview")?.[1].selectedIndices).toEqual([3, 4]);
    await click(".review-start");
    expect(calls.find(([c]) => c === "review_start")?.[1].question).toBe("Were the tests run?");
    expect(unsaved.any).toBe(false);
    expect(field().value).toBe("Were the tests run?");
  });

  it.each<[string, string, boolean]>([
    ["refused as it starts", "REVIEW_MODEL_NOT_CONFIGURED: no review model is set up", true],
    ["cancelled", "REVIEW_CANCELLED: the review was cancelled", true],
    ["failed", "REVIEW_MODEL_SERVICE_ERROR: the model answered 500", true],
    // The job stays to be resumed, and its question with it.
    ["cut off from the service", "REVIEW_RUNTIME_UNAVAILABLE: the service is not running", false],
  ])("holds the question as unsaved work again when its review is %s", async (_, failure, held) => {
    let refuse: (e: Error) => void = () => {};
    const { call } = backend({
      ...READY,
      review_start: () => new Promise((_, reject) => (refuse = reject)),
      review_cancel: () => null,
    });
    await mount(call);
    const field = () => root.querySelector<HTMLTextAreaElement>("textarea[name=review-question]")!;
    await act(async () => {
      field().value = "Were the tests run?";
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(".review-preview");
    await click(".review-start");
    expect(unsaved.any).toBe(false);
    // The panel shows another session meanwhile: the review's own session gets the question back.
    await act(async () => {
      render(
        h(ReviewPanel, {
          tab: { ...tab, id: "claude:/h/t.jsonl", path: "/h/t.jsonl", title: "Other" } as Tab,
          call,
          kv: memoryStore(),
          onClose: () => {},
        }),
        root,
      );
    });
    await act(async () => refuse(new Error(failure)));
    await settle();
    expect(unsaved.works().map((w) => w.label())).toEqual(held ? ["the question for the reviewer in “Session”"] : []);
    await act(async () => render(h(ReviewPanel, { tab, call, kv: memoryStore(), onClose: () => {} }), root));
    await settle();
    expect(field().value).toBe("Were the tests run?");
  });

  it.each<[string, Partial<Tab>, string]>([
    ["read again without rounds after a reset", { messages: [] }, "This session has no rounds to review yet."],
    ["read again without its watch digest", { digest: null }, "Wait until the session has been read."],
  ])("keeps a typed question in sight when the session is %s", async (_, after, note) => {
    const { call } = backend(READY);
    await mount(call);
    const field = () => root.querySelector<HTMLTextAreaElement>("textarea[name=review-question]");
    await act(async () => {
      field()!.value = "Were the tests run?";
      field()!.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      render(
        h(ReviewPanel, { tab: { ...tab, ...after, version: 2 } as Tab, call, kv: memoryStore(), onClose: () => {} }),
        root,
      );
    });
    await settle();
    expect(root.querySelector(".review-body > p.muted")!.textContent).toBe(note);
    expect(field()!.value).toBe("Were the tests run?");
  });
});

describe("a review opened from the history", () => {
  const stored = (id: string) => ({ id, promptVersion: "execution-2-task", agent: "claude", sessionPath: tab.path });

  it.each([
    ["answered", (c: { answer(v: unknown): void }) => c.answer({ ...stored("a"), question: "about a" })],
    ["failed", (c: { refuse(m: string): void }) => c.refuse("review a is gone")],
  ])("is the one opened last when the earlier one's reading is %s after it", async (_, older) => {
    const { call } = backend({ ...READY, review_history: () => [stored("a"), stored("b")] });
    const held = holdCalls(["review_detail"], call);
    await mount(held.call);
    const links = [...root.querySelectorAll<HTMLButtonElement>(".review-history .link")];
    await act(async () => links[0].click());
    await act(async () => links[1].click());
    await act(async () => held.find("review_detail", { id: "b" }).answer({ ...stored("b"), question: "about b" }));
    await settle();
    await act(async () => older(held.find("review_detail", { id: "a" })));
    await settle();
    expect(root.querySelector(".review-asked")?.textContent).toBe("Question: about b");
    expect(root.querySelector(".review-panel [role=alert]")).toBeNull();
  });
});

describe("the history's next page", () => {
  it("is asked once however often its button is clicked while it comes, and shows each review once", async () => {
    const stored = (i: number) => ({
      id: `r${i}`,
      promptVersion: "execution-2-task",
      agent: "claude",
      sessionPath: tab.path,
    });
    const first = Array.from({ length: 20 }, (_, i) => stored(i));
    const { call } = backend({ ...READY, review_history: () => first });
    const held = holdCalls(["review_history"], call);
    await mount(held.call);
    await act(async () => held.find("review_history", { offset: 0 }).answer(first));
    await settle();
    const more = () => [...root.querySelectorAll<HTMLButtonElement>(".review-history button:not(.link)")].at(-1)!;
    await act(async () => more().click());
    await act(async () => more().click());
    expect(held.held.filter((c) => c.args.offset === 20)).toHaveLength(1);
    expect(more().disabled).toBe(true);
    await act(async () => held.find("review_history", { offset: 20 }).answer([stored(20), stored(21)]));
    await settle();
    expect(root.querySelectorAll(".review-history .link")).toHaveLength(22);
  });
});
