// @vitest-environment jsdom
import { h, render } from "preact";
import { describe, expect, it } from "vitest";
import type { Msg } from "../model";
import { block } from "../testing/blocks";
import { MessageView } from "./Blocks";
import { buildView } from "./rows";

const msg = (i: number, role: string, blocks: Msg["blocks"]): Msg => ({
  msgId: `m${i}`,
  uuid: `m${i}`,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks,
});

describe("a tool call", () => {
  // A generated image: the call, then the image it answered with, and no text result.
  const messages = [
    msg(0, "assistant", [
      block("tool_use", { blockId: "c", toolId: "ig", toolName: "image_generation", text: "an icon" }),
    ]),
    msg(1, "user", [block("image", { blockId: "i", toolId: "ig", imageSrc: "data:image/png;base64,iVBORw0KGgo=" })]),
  ];

  it.each([
    ["answered with images alone has a result", messages, false],
    ["with no answer at all has none", messages.slice(0, 1), true],
  ])("%s", (_, list, noResult) => {
    const view = buildView(list, { showThinking: true, showToolCalls: true });
    const root = document.createElement("div");
    render(h(MessageView, { msg: list[0], items: view.items(0), index: 0, lang: "en" }), root);
    expect(root.querySelector(".tool-head .badge.muted") !== null).toBe(noResult);
  });
});
