// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { TypedCall } from "../api";
import { memoryStore } from "../prefs";
import { holdCalls } from "../testing/held";
import { originKey } from "../review/logic";
import { ReportsScreen, type OpenTarget } from "./ReportsScreen";

const stored = (id: string) => ({
  id,
  promptVersion: "execution-2-task",
  agent: "codex",
  sessionPath: `/s/${id}.jsonl`,
});

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });

/** The screen on `api`, its first page of reviews listed. */
async function mount(api: unknown, kv = memoryStore(), onOpenSession: (target: OpenTarget) => void = () => {}) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(ReportsScreen, { api: api as TypedCall, kv, onOpenSession, onBack: () => {} }), root));
  await settle();
}

describe("the review chosen", () => {
  it.each([
    ["answered", (c: { answer(v: unknown): void }) => c.answer({ ...stored("a"), question: "about a" })],
    ["failed", (c: { refuse(m: string): void }) => c.refuse("review a is gone")],
  ])("shows the one chosen last when the earlier one's reading is %s after it", async (_, older) => {
    const held = holdCalls(["review_detail"], async (command) =>
      command === "review_history" ? [stored("a"), stored("b")] : [],
    );
    await mount(held.call);
    const rows = [...root.querySelectorAll<HTMLButtonElement>(".report-row button")];
    await act(async () => rows[0].click());
    await act(async () => rows[1].click());
    await act(async () => held.find("review_detail", { id: "b" }).answer({ ...stored("b"), question: "about b" }));
    await settle();
    await act(async () => older(held.find("review_detail", { id: "a" })));
    await settle();
    expect(root.querySelector(".report-row.on .report-title")?.textContent).toBe("b.jsonl");
    expect(root.querySelector(".reports-detail p")?.textContent).toBe("Question: about b");
    expect(root.querySelector(".reports-detail .error-line")).toBeNull();
  });
});

describe("a session being opened", () => {
  const digest = Array.from({ length: 32 }, (_, i) => i);
  it.each([
    [
      "read",
      (c: { answer(v: unknown): void }) =>
        c.answer({ schemaVersion: 1, agent: "codex", messages: [], watchDigest: digest }),
    ],
    ["refused", (c: { refuse(m: string): void }) => c.refuse("the session is gone")],
  ])("is not opened once another review is chosen before it is %s", async (_, reading) => {
    const withCapture = (id: string) => ({ ...stored(id), captureId: `cap-${id}` });
    const held = holdCalls(["read_session"], async (command, args) =>
      command === "review_history"
        ? [withCapture("a"), withCapture("b")]
        : command === "review_detail"
          ? { ...withCapture(String(args.id)), question: `about ${String(args.id)}` }
          : [],
    );
    const kv = memoryStore();
    kv.setItem(
      originKey("cap-a"),
      JSON.stringify({ agent: "codex", projectKey: "p", digest, session: { path: "/s/a.jsonl" } }),
    );
    const opened: string[] = [];
    await mount(held.call, kv, (target) => opened.push(target.path));
    const rows = () => [...root.querySelectorAll<HTMLButtonElement>(".report-row button")];
    await act(async () => rows()[0].click());
    await settle();
    await act(async () => root.querySelector<HTMLButtonElement>(".reports-open")!.click());
    await act(async () => rows()[1].click());
    await settle();
    await act(async () => reading(held.find("read_session", { path: "/s/a.jsonl" })));
    await settle();
    expect(opened).toEqual([]);
    expect(root.querySelector(".reports-detail p")?.textContent).toBe("Question: about b");
    expect(root.querySelector(".reports-detail .error-line")).toBeNull();
  });
});
