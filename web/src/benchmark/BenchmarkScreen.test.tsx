// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage, type Lang } from "../i18n";
import type { Msg } from "../model";
import { memoryStore, type KeyValueStore } from "../prefs";
import { block } from "../testing/blocks";
import { unsaved } from "../app/unsaved";

type Handler = (args: Record<string, unknown>) => unknown;
const calls: [string, Record<string, unknown>][] = [];
let script: Record<string, Handler> = {};

async function answer(command: string, args: Record<string, unknown>) {
  calls.push([command, args]);
  const handler = script[command];
  if (!handler) throw new Error(`Command ${command} not found`);
  return handler(args);
}

// The benchmark commands go around the gate, straight to the bridge.
vi.mock("../bridge", async (original) => ({
  ...(await original<typeof import("../bridge")>()),
  invoke: (command: string, args: Record<string, unknown>) => answer(command, args),
}));

const { BenchmarkScreen } = await import("./BenchmarkScreen");

const CAPTURE = "b".repeat(64);
const msg = (i: number, role: string, text: string): Msg => ({
  msgId: `m${i}`,
  uuid: `m${i}`,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [block("text", { blockId: `m${i}:0`, text })],
});
const MESSAGES = [
  msg(0, "user", "first"),
  msg(1, "assistant", "ok"),
  msg(2, "user", "second"),
  msg(3, "assistant", "ok"),
];
const digestOf = (n: number) => Array.from({ length: 32 }, () => n);
const session = (name: string) => ({
  id: name,
  fileName: name + ".jsonl",
  path: `/h/.claude/projects/-w/${name}.jsonl`,
  title: name.toUpperCase(),
  cwd: "/w",
  created: null,
  modified: 1_700_000_000_000,
  size: 10,
  messageCount: 4,
  codexInternal: false,
  codexArchived: false,
});
const A = session("a");
const B = session("b");
const SEGMENT = {
  number: 1,
  firstMessage: 0,
  lastMessage: 3,
  assessments: [{ dimension: "care", rating: "pass", comment: "<b>fine</b>", evidenceIds: [] }],
};

/** A backend that reviews whatever it is given; reads of B change once. */
function standIn() {
  const reads = new Map<string, number>();
  let staleOnce = true;
  let saved: unknown = null;
  script = {
    list_projects: () => [
      { dirName: "-w", displayPath: "/w", sessionCount: 2, lastModified: 1, exists: true, bookmarked: false },
    ],
    list_sessions: () => ({ total: 2, sessions: [A, B] }),
    read_session: (a) => {
      const n = (reads.get(a.path as string) ?? 0) + 1;
      reads.set(a.path as string, n);
      return { schemaVersion: 1, agent: "claude", path: a.path, messages: MESSAGES, watchDigest: digestOf(n) };
    },
    review_selection_preview: (a) => {
      if (a.path === B.path && staleOnce) {
        staleOnce = false;
        throw new Error("REVIEW_STALE");
      }
      return {
        inputTokens: 1200,
        materialLimit: 200000,
        segmentCount: 1,
        omittedBlocks: 0,
        segmentDetails: [
          {
            number: 1,
            firstMessage: 0,
            lastMessage: 3,
            statistics: { modelCalls: 2, totalTokens: 900, tools: [{ name: "Bash", count: 2 }] },
          },
        ],
      };
    },
    get_review_model_config: () => ({ baseUrl: "", modelId: "", hasKey: false }),
    capture_review_evidence: () => ({ captureId: CAPTURE, tokenCount: 1200, missingLocations: [] }),
    review_preview: () => ({ segmentCount: 1, inputTokens: 1200, modelVersion: 0, promptVersion: "execution-2-task" }),
    review_start: (a) => {
      const channel = a.onAssessment as { onmessage: (m: unknown) => void };
      channel.onmessage({ completed: 1, total: 1, segments: [SEGMENT] });
      return {
        id: a.requestId,
        captureId: a.captureId,
        agent: "claude",
        sessionPath: calls.filter(([c]) => c === "capture_review_evidence").at(-1)![1].path,
        promptVersion: a.promptVersion,
        modelVersion: a.modelVersion,
        segmentDetails: [SEGMENT],
      };
    },
    review_detail: (a) => ({ id: a.id, promptVersion: "execution-2-task", segmentDetails: [SEGMENT] }),
    benchmark_history: () => (saved ? [saved] : []),
    save_benchmark_comparison: (a) =>
      (saved = { id: "r1", createdAt: "2026-01-01T00:00:00Z", comparison: a.comparison }),
    benchmark_review: () => ({ judgments: [], comparability: "unknown", taskPairs: [] }),
  };
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
  });

let root: HTMLElement;
beforeEach(() => {
  calls.length = 0;
  root = document.createElement("div");
  document.body.appendChild(root);
  setLanguage("zh");
});
afterEach(() => {
  render(null, root);
  root.remove();
  setLanguage("en");
  unsaved.clear();
});

async function mount(kv: KeyValueStore) {
  await act(async () => {
    render(h(BenchmarkScreen, { kv, call: answer, onBack: () => {} }), root);
  });
  await settle();
}
const $ = (selector: string) => root.querySelector(selector) as HTMLElement;
const click = async (selector: string) => {
  await act(async () => $(selector).click());
  await settle();
};
const choose = async (selector: string, value: string) => {
  await act(async () => {
    const el = $(selector) as HTMLSelectElement;
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
};
const last = (command: string) => calls.filter(([c]) => c === command).at(-1)?.[1];
const draftOf = (kv: KeyValueStore) => JSON.parse(kv.getItem("fennelwick:benchmark:draft") ?? "null");

async function prepare(side: "baseline" | "candidate", path: string) {
  await choose(`select[name=${side}-project]`, "-w");
  await choose(`select[name=${side}-session]`, path);
  await click(`.bench-side-${side} .review-preview`);
}

describe("benchmark screen", () => {
  it("prepares both sides with the review panel's calls, keeps them over a reload and saves them", async () => {
    standIn();
    const kv = memoryStore();
    await mount(kv);
    expect(last("benchmark_history")).toEqual({ offset: 0, limit: 20 });
    expect(($(".bench-save") as HTMLButtonElement).disabled).toBe(true);

    await prepare("baseline", A.path);
    // The reader's listing calls, with its page size and Codex flags.
    expect(last("list_projects")).toEqual({ agent: "claude", includeCodexInternal: false, includeCodexArchived: true });
    expect(last("list_sessions")).toEqual({
      agent: "claude",
      projectKey: "-w",
      offset: 0,
      limit: 50,
      includeCodexInternal: false,
      includeCodexArchived: true,
    });
    expect(last("read_session")).toEqual({ agent: "claude", path: A.path });
    expect(last("review_selection_preview")).toEqual({
      agent: "claude",
      path: A.path,
      watchDigest: digestOf(1),
      selectedIndices: [0, 1, 2, 3],
      contextIndices: [],
      turnStarts: [0, 2],
      includeStatistics: true,
    });
    const baseline = $(".bench-side-baseline");
    expect(baseline.querySelector(".figure.segments")?.textContent).toBe(
      "共 1,200 个 token，分为 1 个片段，每段最多 200,000 个",
    );
    expect(baseline.querySelector(".bench-details")?.textContent).toMatch(/2 次模型调用 · 900 个 token · Bash × 2/);
    expect(baseline.querySelector(".review-config")?.textContent).toMatch(/内置评估器/);
    expect(draftOf(kv).baseline).toMatchObject({ project: "-w", path: A.path, title: "A", from: 1, to: 2 });

    await choose("select[name=baseline-from]", "2");
    await click(".bench-side-baseline .review-preview");
    await click(".bench-side-baseline .review-start");
    const capture = last("capture_review_evidence")!;
    expect(capture).toMatchObject({ path: A.path, selectedIndices: [2, 3], turnStarts: [2] });
    expect(capture.historyScope).toEqual({ title: "A", firstRound: 2, lastRound: 2 });
    expect(capture.executionSnapshot).toMatchObject({ version: 1 });
    const started = last("review_start")!;
    expect(started).toMatchObject({ captureId: CAPTURE, promptVersion: "execution-2-task", resume: false });
    expect(baseline.querySelector(".bench-badge")?.textContent).toBe("已就绪");
    expect(baseline.querySelector(".bench-side-review .comment")?.textContent).toBe("<b>fine</b>");
    expect(draftOf(kv).baseline.review).toMatchObject({
      reviewId: started.requestId,
      promptVersion: "execution-2-task",
      scope: { title: "A", firstRound: 2, lastRound: 2 },
    });
    expect(kv.getItem("execution-review-pending:" + started.requestId)).toBeNull();

    // The candidate's session changed after it was read: it is read again
    // and the preview comes back by itself.
    await prepare("candidate", B.path);
    expect($(".bench-side-candidate .review-notice").textContent).toBe("会话在预览后发生了变化，已刷新预览。");
    expect(calls.filter(([c, a]) => c === "read_session" && a.path === B.path)).toHaveLength(2);
    expect(last("review_selection_preview")).toMatchObject({ path: B.path, watchDigest: digestOf(2) });
    await click(".bench-side-candidate .review-start");
    expect(draftOf(kv).candidate.review.reviewId).toBe(last("review_start")!.requestId);

    // A reload finds both sides ready.
    render(null, root);
    calls.length = 0;
    await mount(kv);
    expect([...root.querySelectorAll(".bench-badge")].map((b) => b.textContent)).toEqual(["已就绪", "已就绪"]);
    // Sides are named by their session and rounds; the prompt's internal id stays out.
    expect($(".bench-baseline").textContent).toBe("A · 第 2 轮");
    const before = draftOf(kv);
    await click(".bench-save");
    const comparison = last("save_benchmark_comparison")!.comparison as Record<string, unknown>;
    expect(comparison).toMatchObject({ modelVersion: 0, promptVersion: "execution-2-task", metricsVersion: 1 });
    expect(comparison.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(comparison.baseline).toEqual(before.baseline.review);
    expect(comparison.candidate).toEqual(before.candidate.review);
    expect((comparison.candidate as { sessionPath: string }).sessionPath).toBe(B.path);
    expect($(".bench .review-notice").textContent).toBe("对比已保存。");
    expect(draftOf(kv).baseline.review).toBeNull();
    expect($(".bench-row .report-title").textContent).toBe("A · 第 2 轮 → B · 第 1–2 轮");
    // The whole flow of both sides renders the screen many times over: on a loaded machine
    // it takes longer than the default 5 s, with nothing to wait for but the CPU.
  }, 30_000);

  it("follows a side's review that an earlier page left running until it is done", async () => {
    standIn();
    const requestId = "0b0e8f40-6a2b-4c1e-9d7e-0a1b2c3d4e5f";
    const job = {
      requestId,
      captureId: CAPTURE,
      modelVersion: 0,
      promptVersion: "execution-2-task",
      question: null,
      agent: "claude",
      path: A.path,
      startedAt: 1,
    };
    const states = ["RUNNING", "COMPLETE"];
    script.review_progress = () => ({ state: states.shift(), extraction: { completed: 0, total: 1 } });
    const side = { agent: "claude", project: "-w", path: A.path, title: "A", from: 1, to: 2, requestId, review: null };
    const kv = memoryStore({
      "fennelwick:benchmark:draft": JSON.stringify({ baseline: side, candidate: null }),
      ["execution-review-pending:" + requestId]: JSON.stringify(job),
    });
    await mount(kv);
    expect($(".bench-side-baseline .bench-badge").textContent).toBe("复核中");
    expect($(".bench-side-baseline .progress-line").textContent).toMatch(/复核中：已完成 0 \/ 1 个片段/);
    await act(async () => new Promise((r) => setTimeout(r, 1100)));
    await settle();
    expect(last("review_detail")).toEqual({ id: requestId });
    expect(draftOf(kv).baseline).toMatchObject({ requestId: null, review: { reviewId: requestId } });
    expect(kv.getItem("execution-review-pending:" + requestId)).toBeNull();
    expect($(".bench-side-baseline .bench-badge").textContent).toBe("已就绪");
  });

  it.each<[Lang, string, string, string, string, string]>([
    [
      "en",
      "Review benchmark",
      "The review service is not available.",
      "Tool pairing",
      "Baseline better",
      "Baseline:Pass Candidate:Concern",
    ],
    ["zh", "复核基准对比", "复核服务不可用。", "工具配对", "基线更好", "基线:通过 候选:有疑虑"],
    ["zh-TW", "複核基準對比", "複核服務無法使用。", "工具配對", "基準較佳", "基準:通過 候選:有疑慮"],
    [
      "ja",
      "レビューのベンチマーク",
      "レビューサービスを利用できません。",
      "ツールの対応",
      "ベースラインが優れる",
      "ベースライン:合格 候補:懸念あり",
    ],
  ])(
    "speaks %s: texts, error codes and dimensions in words",
    async (lang, title, unavailable, dimension, verdict, ratings) => {
      setLanguage(lang);
      standIn();
      script.benchmark_history = () => {
        throw new Error("REVIEW_RUNTIME_UNAVAILABLE");
      };
      await mount(memoryStore());
      expect($(".bench h2").textContent).toBe(title);
      // The screen's language is the page's, not one of its own.
      expect($(".bench").closest("[lang]")).toBe(document.documentElement);
      expect(document.documentElement.lang).toBe(lang === "zh" ? "zh-CN" : lang);
      expect($(".bench > .error-line").textContent).toBe(unavailable);
      expect(root.textContent).not.toMatch(/REVIEW_/);
      if (lang === "en") expect(root.textContent).not.toMatch(/[\u3000-\u9fff]/);

      render(null, root);
      const side = (id: string) => ({ reviewId: id, sessionPath: A.path, promptVersion: "execution-2-task" });
      const record = {
        id: "r1",
        createdAt: "2026-01-01T00:00:00Z",
        comparison: { baseline: side("x"), candidate: side("y") },
      };
      script.benchmark_history = () => [record];
      script.review_detail = (a) => ({
        id: a.id,
        promptVersion: "execution-2-task",
        segmentDetails: [
          {
            ...SEGMENT,
            assessments: [
              { ...SEGMENT.assessments[0], dimension: "tool_pairing", rating: a.id === "x" ? "pass" : "concern" },
            ],
          },
        ],
      });
      await mount(memoryStore());
      await click(".bench-row button");
      const judgment = $(".bench-judgment");
      expect(judgment.querySelector("span[title=tool_pairing]")?.textContent).toBe(dimension);
      expect([...judgment.querySelectorAll("option")].map((o) => o.textContent)).toContain(verdict);
      // Each side's rating says whose it is.
      const badges = [...judgment.querySelectorAll<HTMLElement>(".bench-side-rating")].map(
        (e) => `${e.querySelector(".bench-side-label")!.textContent}:${e.querySelector(".rating")!.textContent}`,
      );
      expect(badges.join(" ")).toBe(ratings);
      expect($(".bench-row .report-title").textContent).not.toMatch(/execution-/);
    },
  );

  it("keeps a comparison's manual review changes while the page runs, until they are saved", async () => {
    setLanguage("en");
    standIn();
    const side = (id: string, path: string) => ({ reviewId: id, sessionPath: path, promptVersion: "execution-2-task" });
    const record = (id: string, path: string) => ({
      id,
      createdAt: "2026-01-01T00:00:00Z",
      comparison: { baseline: side(id + "-b", path), candidate: side(id + "-c", path) },
    });
    script.benchmark_history = () => [record("r1", A.path), record("r2", B.path)];
    script.review_detail = (a) => ({
      id: a.id,
      promptVersion: "execution-2-task",
      segmentDetails: [{ ...SEGMENT, assessments: [{ ...SEGMENT.assessments[0], dimension: "errors" }] }],
    });
    let stored: Record<string, unknown> = { judgments: [], comparability: "unknown", taskPairs: [] };
    script.benchmark_review = (a) => (a.review ? (stored = a.review as Record<string, unknown>) : stored);
    const reads = (id: string) => calls.filter(([c, a]) => c === "benchmark_review" && a.id === id && !a.review);
    const form = () => ({
      comparability: ($("select[name=comparability]") as HTMLSelectElement).value,
      verdict: ($(".bench-judgment select") as HTMLSelectElement).value,
      paired: ($(".bench-manual input[type=checkbox]") as HTMLInputElement).checked,
    });
    const row = (n: number) => `.bench-row:nth-child(${n}) button`;

    await mount(memoryStore());
    await click(row(1));
    await choose("select[name=comparability]", "comparable");
    await choose(".bench-judgment select", "candidate");
    await click(".bench-manual input[type=checkbox]");
    const changed = { comparability: "comparable", verdict: "candidate", paired: true };
    expect(form()).toEqual(changed);
    expect(unsaved.works().map((w) => w.label())).toEqual(["the manual review of a.jsonl → a.jsonl"]);

    // Another comparison, and back: the changes are there, not read over from the service.
    await click(row(2));
    expect(form()).toEqual({ comparability: "unknown", verdict: "", paired: false });
    expect($(".bench-row:nth-child(1) .unsaved-dot")).not.toBeNull();
    expect($(".bench-row:nth-child(2) .unsaved-dot")).toBeNull();
    await click(row(1));
    expect(form()).toEqual(changed);
    expect(reads("r1")).toHaveLength(1);

    // Another screen, and back.
    render(null, root);
    await mount(memoryStore());
    expect($(".bench-row.on .report-title").textContent).toBe("a.jsonl → a.jsonl");
    expect(form()).toEqual(changed);

    await click(".bench-review-save");
    expect(stored).toMatchObject({
      comparability: "comparable",
      judgments: [{ dimension: "errors", verdict: "candidate" }],
    });
    expect(unsaved.any).toBe(false);
    expect($(".unsaved-dot")).toBeNull();
    // Without changes, the saved review is read again.
    await click(row(2));
    await click(row(1));
    expect(reads("r1")).toHaveLength(2);
    expect(form()).toEqual(changed);
  });
});
