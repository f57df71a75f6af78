// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import type { Tab } from "../reader/store";
import { LlmView, configureLlmTrace } from "./LlmView";
import goldenTrace from "../../../tests/fixtures/llm_trace/codex_golden.json";
import claudeTrace from "../../../tests/fixtures/llm_trace/golden.json";
import { adoptStyleSheets } from "../testing/style_sheets";

// The golden Codex trace of the backend's tests: recorded calls, background events and a
// call whose tool definitions are those of an earlier call.
const golden: unknown = goldenTrace;

// The tab of a Codex session whose trace the view asks for.
function codexTab(): Tab {
  return {
    id: "t",
    agent: "codex",
    path: "codex://abc",
    messages: [],
    digest: null,
    version: 1,
  } as unknown as Tab;
}

// The view mounted on a fresh element, once its trace has been read.
async function mountView(tab: Tab): Promise<HTMLElement> {
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(h(LlmView, { tab, onClose: () => {} }), root);
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return root;
}

describe("LLM-request view of a Codex thread", () => {
  it("shows calls, background changes and the tool-definition link", async () => {
    const asked: unknown[] = [];
    configureLlmTrace(async (command, args) => {
      asked.push([command, args]);
      return golden;
    });
    const tab = codexTab();
    // A list as tall as a window, so that the whole small trace is in sight.
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get: () => 1000 });
    const root = await mountView(tab).finally(() => Object.defineProperty(Element.prototype, "clientHeight", height));
    expect(asked).toEqual([["read_llm_trace", { agent: "codex", path: "codex://abc" }]]);
    expect([...root.querySelectorAll(".llm-call")].map((e) => e.getAttribute("data-call"))).toEqual([
      "resp-3",
      "inf-1",
      "inf-2",
      "inf-3",
    ]);
    const link = root.querySelector('.llm-call[data-call="inf-2"] .llm-tools-link') as HTMLAnchorElement;
    expect(link.getAttribute("data-target")).toBe("inf-1");
    expect(link.textContent).toContain("inf-1");
    expect(root.querySelector('.llm-call[data-call="inf-3"] .llm-discovered')?.textContent).toContain("mcp__fs__read");
    const backgrounds = root.querySelectorAll(".llm-background");
    expect(backgrounds.length).toBe(2);
    expect(backgrounds[0].classList.contains("llm-opening")).toBe(true);
    expect(backgrounds[1].textContent).toContain("/work/other");
    await act(async () => {
      link.click();
    });
    expect(root.querySelector('.llm-call[data-call="inf-1"]')?.classList.contains("llm-focus")).toBe(true);
    expect(root.querySelector('.llm-call[data-call="inf-1"] .llm-call-body')).not.toBeNull();
  });

  afterEach(() => setLanguage("en"));

  it("names the kinds, places and outcomes of a call's inputs in the page's language", async () => {
    configureLlmTrace(async () => golden);
    const tab = codexTab();
    for (const lang of ["ja", "zh", "zh-TW"] as const) {
      setLanguage(lang);
      const root = await mountView(tab);
      for (const head of root.querySelectorAll<HTMLButtonElement>(".llm-call-head")) {
        await act(async () => {
          head.click();
        });
      }
      const heads = [...root.querySelectorAll(".llm-evidence-head, .llm-change > .llm-kind, .llm-tool")];
      expect(heads.length).toBeGreaterThan(5);
      const words = heads.map((e) => e.textContent ?? "").join(" | ");
      expect(words).not.toMatch(
        /\b(input|output|turn|response|request|session|toolResult|instruction|environment|tools|completed|failed|denied|user|assistant)\b/,
      );
      expect(root.querySelector(".llm-term-raw")).toBeNull();
      render(null, root);
      root.remove();
    }
  });
});

describe("LLM-request view of a Claude session", () => {
  it("draws the gaps of calls rebuilt from history as notes, and keeps the error colour for failures", async () => {
    const dropStyles = await adoptStyleSheets("src/llm/llm.css");
    configureLlmTrace(async () => claudeTrace as unknown);
    const tab = { ...codexTab(), agent: "claude", path: "/h/.claude/projects/p/s.jsonl" } as unknown as Tab;
    const root = await mountView(tab);
    const counts = [...root.querySelectorAll<HTMLElement>(".llm-call-head .llm-gap-count")];
    expect(counts.map((c) => c.textContent)).toEqual(["1 gap", "1 gap"]);
    const failed = document.createElement("span");
    failed.className = "llm-tool status-failed";
    root.appendChild(failed);
    const errorColour = getComputedStyle(failed).color;
    expect(errorColour).toBe("rgb(192, 57, 43)");
    for (const count of counts) {
      expect(count.classList.contains("muted")).toBe(true);
      expect(getComputedStyle(count).color).not.toBe(errorColour);
    }
    render(null, root);
    root.remove();
    dropStyles();
  });
});

describe("LLM-request view of a session traced in part", () => {
  afterEach(() => setLanguage("en"));

  it("says above a partial trace, in the page's language, that it stops where reading stopped or shows the newest part, and says nothing above a whole one", async () => {
    const tab = { ...codexTab(), agent: "claude", path: "/h/.claude/projects/p/s.jsonl" } as unknown as Tab;
    const cases = [
      { lang: "en", partial: true, words: "too large to trace whole" },
      { lang: "zh", partial: true, words: "无法完整追踪" },
      { lang: "zh-TW", partial: true, words: "無法完整追蹤" },
      { lang: "ja", partial: true, words: "全体を追跡できません" },
      { lang: "en", partial: false, words: null },
      // Traced from where the reader shows the session's newest part: the notice says so.
      { lang: "en", partial: true, newest: true, words: "newest part" },
      { lang: "zh", partial: true, newest: true, words: "最新部分" },
      { lang: "zh-TW", partial: true, newest: true, words: "最新部分" },
      { lang: "ja", partial: true, newest: true, words: "最新部分" },
    ] as const;
    for (const c of cases) {
      setLanguage(c.lang);
      const newest = "newest" in c && c.newest;
      const answer = c.partial
        ? { ...(claudeTrace as object), partial: true, ...(newest ? { newestPart: true } : {}) }
        : claudeTrace;
      configureLlmTrace(async () => answer as unknown);
      const root = await mountView(tab);
      const notice = root.querySelector(".llm-panel .partial-notice");
      if (c.words === null) {
        expect(notice).toBeNull();
      } else {
        expect(notice?.getAttribute("role")).toBe("status");
        expect(notice?.textContent).toContain(c.words);
        // The calls read before the cut are still shown below the notice, which stays
        // out of the scrolled list.
        expect(root.querySelectorAll(".llm-call").length).toBeGreaterThan(0);
        expect(notice?.closest(".vlist")).toBeNull();
        expect(
          notice!.compareDocumentPosition(root.querySelector(".vlist")!) & Node.DOCUMENT_POSITION_FOLLOWING,
        ).toBeTruthy();
      }
      render(null, root);
      root.remove();
    }
  });
});

// A trace of `n` calls, each sending one of a few shared inputs; every thousandth call uses
// the tool definitions of the third.
function longTrace(n: number, partial = false): unknown {
  const calls = Array.from({ length: n }, (_, i) => ({
    id: "c" + i,
    line: i + 1,
    anchorLines: [i + 1],
    anchorIds: ["a" + i],
    turnId: null,
    model: "m",
    evidence: [i % 3],
    gaps: [],
    response: { text: "answer " + i, tools: [] },
    ...(i % 1000 === 999 ? { previousToolsCallId: "c2" } : {}),
  }));
  const evidence = [0, 1, 2].map((k) => ({
    line: 1,
    scope: "request",
    kind: "text",
    label: "L" + k,
    text: "shared " + k,
  }));
  return { calls, evidence, events: [], ...(partial ? { partial: true } : {}) };
}

// The indexes of the calls drawn, in order.
function drawnCalls(root: HTMLElement): number[] {
  return [...root.querySelectorAll(".llm-call")].map((e) => Number(e.getAttribute("data-call")!.slice(1)));
}

// jsdom neither lays out nor scrolls: the list's scroll position is kept here, and a
// scroll event is followed by the frame the list draws in.
async function scrollList(root: HTMLElement, top: number): Promise<void> {
  const list = root.querySelector<HTMLElement>(".vlist")!;
  if (!Object.getOwnPropertyDescriptor(list, "scrollTop")) {
    let at = 0;
    Object.defineProperty(list, "scrollTop", { get: () => at, set: (v: number) => (at = Math.max(0, v)) });
  }
  list.scrollTop = top;
  await act(async () => {
    list.dispatchEvent(new Event("scroll"));
    await new Promise((r) => requestAnimationFrame(() => r(null)));
  });
}

// Until drawn, a card with an answer is taken to be 68 pixels high (20 more with a link to
// the call whose tools it uses), below the file's name (26).
const FILE_ROW = 26;
const CARD = 68;

describe("LLM-request view of a long trace", () => {
  const tab = () => ({ ...codexTab(), agent: "claude", path: "/h/.claude/projects/p/s.jsonl" }) as unknown as Tab;

  it("draws a window of cards whose size does not grow with the trace", async () => {
    const sizes: number[] = [];
    for (const n of [200, 20_000]) {
      configureLlmTrace(async () => longTrace(n));
      const root = await mountView(tab());
      const drawn = drawnCalls(root);
      expect(drawn[0]).toBe(0);
      expect(drawn.length).toBeGreaterThan(5);
      expect(drawn.length).toBeLessThan(60);
      sizes.push(root.getElementsByTagName("*").length);
      render(null, root);
      root.remove();
    }
    expect(sizes[1]).toBe(sizes[0]);
  });

  it("draws the cards of where the list is scrolled, and keeps an opened card open", async () => {
    configureLlmTrace(async () => longTrace(20_000, true));
    const root = await mountView(tab());
    await act(async () => {
      root.querySelector<HTMLButtonElement>('.llm-call[data-call="c1"] .llm-call-head')!.click();
    });
    expect(root.querySelector('.llm-call[data-call="c1"] .llm-call-body')?.textContent).toContain("shared 1");
    for (const target of [12_345, 19_999, 0]) {
      await scrollList(root, FILE_ROW + CARD * target);
      const drawn = drawnCalls(root);
      expect(drawn).toContain(target);
      expect(drawn.length).toBeLessThan(60);
      // One run of neighbours, in order.
      expect(drawn).toEqual(drawn.map((_, k) => drawn[0] + k));
      expect(root.querySelector(".llm-panel > .partial-notice")).not.toBeNull();
    }
    expect(root.querySelector('.llm-call[data-call="c1"] .llm-call-body')).not.toBeNull();
    render(null, root);
    root.remove();
  });

  it("brings the call whose tools a far card uses into sight, opened", async () => {
    configureLlmTrace(async () => longTrace(20_000));
    const root = await mountView(tab());
    await scrollList(root, FILE_ROW + CARD * 15_000);
    const link = root.querySelector<HTMLAnchorElement>('.llm-call[data-call="c14999"] .llm-tools-link')!;
    expect(link.getAttribute("data-target")).toBe("c2");
    await scrollList(root, FILE_ROW + CARD * 14_999 + 20 * 14);
    await act(async () => {
      link.click();
    });
    const source = root.querySelector('.llm-call[data-call="c2"]');
    expect(source?.classList.contains("llm-focus")).toBe(true);
    expect(source?.querySelector(".llm-call-body")?.textContent).toContain("shared 2");
    render(null, root);
    root.remove();
  });
});
