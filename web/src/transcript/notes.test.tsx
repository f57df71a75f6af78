// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Lang } from "../i18n";
import type { Msg, Note } from "../model";
import { block, message } from "../testing/blocks";
import { MessageView } from "./Blocks";
import { buildView } from "./rows";

const msg = (i: number, role: string, blocks: Msg["blocks"], note?: Note): Msg =>
  message(role, blocks, { msgId: `m${i}`, ...(note ? { note } : {}) });

/** The first message of `list` drawn in `lang`, its tool calls opened. */
function drawn(list: Msg[], lang: Lang): HTMLElement {
  setLanguage(lang);
  const view = buildView(list, { showThinking: true, showToolCalls: true });
  const root = document.createElement("div");
  act(() => {
    render(h(MessageView, { msg: list[0], items: view.items(0), index: 0, lang }), root);
  });
  act(() => {
    root.querySelectorAll<HTMLButtonElement>(".tool-head").forEach((b) => b.click());
  });
  return root;
}

const count = (text: string, part: string) => text.split(part).length - 1;

afterEach(() => setLanguage("en"));

describe("a command's result", () => {
  const call = (name: string) =>
    msg(0, "assistant", [block("tool_use", { toolId: "c", toolName: name, toolInput: "{}" })]);
  const result = (extra: Parameters<typeof block>[1]) =>
    msg(1, "user", [block("tool_result", { toolId: "c", ...extra })]);

  it.each([
    // A local shell call that exited 2, as the backend gives the CLI's record of it.
    [
      "a failed shell call",
      "shell",
      { text: "ls: src: No such file\n", exitCode: 2, isError: true },
      "終了コード 2",
      true,
    ],
    ["a command that succeeded", "exec_command", { text: "ok\n", exitCode: 0 }, "終了コード 0", false],
    ["an applied patch", "apply_patch", { text: "Success.\n", exitCode: 0 }, "終了コード 0", false],
  ])("%s shows its output, its exit code and whether it failed", (_, name, extra, code, failed) => {
    const root = drawn([call(name), result(extra)], "ja");
    const head = root.querySelector(".tool-head")!.textContent!;
    expect(head).toContain(code);
    expect(root.querySelector(".tool.is-error") !== null).toBe(failed);
    expect(root.querySelector(".tool-result pre")!.textContent).toBe(extra.text);
  });

  it.each([
    // The session keeps a web search, never its results: said once, not as a failure.
    ["a web search", "web_search", 0, 1],
    // Any other call that nothing answered says so once, on its head.
    ["another call", "shell", 1, 0],
  ])("%s without a result says so once", (_, name, noResult, notKept) => {
    for (const lang of ["en", "zh", "ja"] as const) {
      const root = drawn([call(name)], lang);
      setLanguage(lang);
      const text = root.textContent!;
      const words = {
        en: ["No result recorded", "keeps the search"],
        zh: ["没有记录结果", "不保存搜索结果"],
        ja: ["結果は記録されていません", "検索結果は保存されません"],
      }[lang];
      expect(count(text, words[0])).toBe(noResult);
      expect(count(text, words[1])).toBe(notKept);
      expect(root.querySelector(".tool.is-error, .badge.err")).toBeNull();
    }
  });
});

describe("a note of the program's own", () => {
  const thread = "019c2a10-4b7e-7d21-9f3a-6c1e2b8d4a01";
  const fork = (kind: string) => msg(0, "user", [block("text", { text: thread })], { kind, values: { thread } });
  const started = (values: Record<string, string>, text?: string) =>
    msg(0, "assistant", text ? [block("text", { text })] : [], { kind: "reviewStarted", values });
  const finished = (values: Record<string, string>, text?: string) =>
    msg(0, "assistant", text ? [block("text", { text })] : [], { kind: "reviewFinished", values });

  it.each([
    ["the start of what a fork inherited", fork("inherited"), "zh", "继承的消息", `以下消息来自线程 ${thread}`],
    ["the fork point", fork("forked"), "ja", "ここで分岐", `スレッド ${thread} から分岐しました`],
    ["the fork point", fork("forked"), "zh-TW", "在此分叉", `從執行緒 ${thread} 分叉`],
    [
      "a session's name",
      msg(0, "user", [block("text", { text: "Parser fix" })], { kind: "renamed", values: { name: "Parser fix" } }),
      "ja",
      "セッション名の設定",
      "「Parser fix」という名前",
    ],
    [
      "a review started on what the CLI named",
      started({}, "current changes"),
      "zh",
      "代码审查已开始",
      "current changes",
    ],
    [
      "a review started on a branch",
      started({ target: "branch", branch: "main" }),
      "ja",
      "コードレビュー開始",
      "main との差分",
    ],
    [
      "a review started on a commit",
      started({ target: "commit", sha: "1a2b3c", title: "Fix it" }),
      "zh-TW",
      "程式碼審查已開始",
      "提交 1a2b3c：Fix it",
    ],
    [
      "a review started on uncommitted changes",
      started({ target: "uncommitted" }),
      "en",
      "Code review started",
      "Uncommitted changes",
    ],
    [
      "a review finished",
      finished({ confidence: "0.78", verdict: "patch is incorrect" }, "- **Lost line** — `src/read.rs:4`"),
      "ja",
      "コードレビュー完了",
      "パッチは正しくない · 確信度 0.78",
    ],
    [
      "a review finished with its own verdict",
      finished({ verdict: "mostly fine" }),
      "zh",
      "代码审查已完成",
      "mostly fine",
    ],
  ])("%s is marked and worded in the page's language (%#)", (_, m, lang, head, words) => {
    const root = drawn([m], lang as Lang);
    const article = root.querySelector("article")!;
    expect(article.classList.contains("meta")).toBe(true);
    expect(root.querySelector(".msg-head .role")!.textContent).toBe(head);
    expect(root.querySelector(".msg-body")!.textContent).toContain(words);
    // Never the user's bubble, nor the backend's markup or English words.
    expect(article.classList.contains("role-user")).toBe(false);
    expect(root.textContent).not.toMatch(/system-reminder|Code review (started|finished):|inherited from|forked here/);
  });

  it("keeps the findings as the model wrote them", () => {
    const root = drawn([finished({ verdict: "patch is correct" }, "- **Lost line** — `src/read.rs:4`")], "zh");
    expect(root.querySelector(".note-words")!.textContent).toBe("补丁正确");
    expect(root.querySelector(".md")!.textContent).toContain("Lost line — src/read.rs:4");
  });

  it("is drawn even when it holds no block", () => {
    const view = buildView([started({ target: "uncommitted" }), msg(1, "user", [])], {
      showThinking: true,
      showToolCalls: true,
    });
    expect(view.visible).toEqual([0]);
  });
});
