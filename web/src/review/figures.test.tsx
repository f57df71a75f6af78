// @vitest-environment jsdom
import { h, render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Lang } from "../i18n";
import { underGermanSystem } from "../testing/system_locale";
import { Assessments } from "./Assessments";
import { PreviewSummary } from "./JobViews";
import { assessmentComment } from "./messages";
import type { SegmentReview } from "./types";

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  setLanguage("en");
});

function draw(node: ComponentChild) {
  root = document.createElement("div");
  document.body.append(root);
  act(() => render(node, root));
}

const job = (segmentCount: number, inputTokens: number) =>
  ({
    preview: { segmentCount, inputTokens, materialLimit: 200_000, omittedBlocks: 0 },
    background: null,
    config: null,
    configError: null,
    previewCurrent: true,
    busy: false,
  }) as unknown as Parameters<typeof PreviewSummary>[0]["job"];

describe("the review preview's figures", () => {
  it.each<[Lang, number, number, string]>([
    ["en", 27, 4_099_303, "4,099,303 tokens in 27 segments, at most 200,000 each"],
    ["en", 1, 1_200, "1,200 tokens in 1 segment, at most 200,000"],
    ["zh", 27, 4_099_303, "共 4,099,303 个 token，分为 27 个片段，每段最多 200,000 个"],
    ["zh-TW", 27, 4_099_303, "共 4,099,303 個 token，分為 27 個片段，每段最多 200,000 個"],
    ["ja", 27, 4_099_303, "4,099,303 トークン、27 個のセグメント（各最大 200,000）"],
  ])("in %s, %d segments of %d tokens read as a total within a budget", async (lang, segments, tokens, line) => {
    setLanguage(lang);
    await underGermanSystem(() => draw(h(PreviewSummary, { job: job(segments, tokens) })));
    expect(root.querySelectorAll(".review-figures .figure")).toHaveLength(1);
    expect(root.querySelector(".figure.segments")!.textContent).toBe(line);
  });
});

describe("the built-in assessor's comments", () => {
  it.each<[Lang, string, string, string]>([
    [
      "en",
      "coverage",
      "Reviewed 12 references, 711523 bytes, 3 of them selected.",
      "Reviewed 12 references, 711,523 bytes; 3 of them selected.",
    ],
    [
      "en",
      "coverage",
      "Reviewed 1 reference, 5 bytes, 1 of them selected.",
      "Reviewed 1 reference, 5 bytes; 1 selected.",
    ],
    [
      "ja",
      "coverage",
      "Reviewed 12 reference(s), 711523 bytes, 3 of them selected.",
      "12 件の参照（711,523 バイト）をレビューしました。うち 3 件が選択範囲です。",
    ],
    [
      "zh",
      "tool_pairing",
      "2 tool calls or results have no counterpart in the session.",
      "有 2 个工具调用或结果在会话中没有对应项。",
    ],
    ["zh-TW", "tool_pairing", "Every tool call in this segment has its result.", "此片段中的每個工具呼叫都有結果。"],
    [
      "ja",
      "tool_pairing",
      "3 tool call(s) or result(s) lack their counterpart in this segment.",
      "このセグメントの 3 件のツール呼び出しまたは結果に対応する相手がありません。",
    ],
    [
      "en",
      "errors",
      "1 tool result in this segment reports an error.",
      "1 tool result in this segment reports an error.",
    ],
    [
      "ja",
      "errors",
      "1234 tool results in this segment report an error.",
      "このセグメントの 1,234 件のツール結果がエラーを報告しています。",
    ],
    ["zh", "errors", "No tool result in this segment reports an error.", "此片段中没有报告错误的工具结果。"],
    // A model's comment is its own, even where it reads like the built-in sentences.
    [
      "ja",
      "care",
      "Every tool call in this segment has its result.",
      "Every tool call in this segment has its result.",
    ],
    [
      "ja",
      "coverage",
      "Reviewed 12 references, 711523 bytes, 3 of them selected. Looks fine.",
      "Reviewed 12 references, 711523 bytes, 3 of them selected. Looks fine.",
    ],
  ])("in %s, %s: %j", async (lang, dimension, comment, shown) => {
    setLanguage(lang);
    expect(await underGermanSystem(() => assessmentComment(dimension, comment))).toBe(shown);
  });

  it("are shown in the page's words in the assessments list", () => {
    setLanguage("ja");
    const segment: SegmentReview = {
      number: 1,
      firstMessage: 0,
      lastMessage: 3,
      assessments: [
        {
          dimension: "coverage",
          rating: "pass",
          comment: "Reviewed 4 references, 12000 bytes, 4 of them selected.",
          evidenceIds: [],
        },
      ],
    };
    draw(h(Assessments, { segments: [segment] }));
    expect(root.querySelector(".comment")!.textContent).toBe(
      "4 件の参照（12,000 バイト）をレビューしました。うち 4 件が選択範囲です。",
    );
  });
});
