// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { MessageView } from "../transcript/Blocks";
import { buildView } from "../transcript/rows";
import type { Msg } from "../model";
import { Guard } from "./Guard";
import { block } from "../testing/blocks";

function Boom(props: { when: boolean }): null {
  if (props.when) throw new RangeError("Maximum call stack size exceeded");
  return null;
}

const message = (text: string): Msg => ({
  msgId: "m1",
  uuid: "u1",
  role: "assistant",
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [block("text", { blockId: "b1", text })],
});

describe("a view that fails to render", () => {
  it("is replaced by its fallback and the rest of the page stays", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const root = document.createElement("div");
    act(() =>
      render(
        h(
          "div",
          null,
          h("p", null, "sidebar"),
          h(Guard, { fallback: () => h("pre", null, "plain") }, h(Boom, { when: true })),
        ),
        root,
      ),
    );
    expect(root.textContent).toBe("sidebarplain");
  });

  it("gets another chance when its content changes", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const root = document.createElement("div");
    const draw = (when: boolean) =>
      act(() => render(h(Guard, { resetKey: when, fallback: () => "plain" }, h(Boom, { when }), "drawn"), root));
    draw(true);
    expect(root.textContent).toBe("plain");
    draw(false);
    expect(root.textContent).toBe("drawn");
  });

  it.each([">".repeat(10_000), "*".repeat(20_000), "x" + "*".repeat(20_000) + "x"])(
    "a message of %# draws its text",
    (text) => {
      const msg = message(text + " end");
      const view = buildView([msg], { showThinking: true, showToolCalls: true });
      const root = document.createElement("div");
      act(() => render(h(MessageView, { msg, items: view.items(0), index: 0, lang: "en" }), root));
      expect(root.querySelector("article.msg")).not.toBeNull();
      expect(root.textContent).toContain("end");
    },
  );
});
