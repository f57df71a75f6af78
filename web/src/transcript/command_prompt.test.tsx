// @vitest-environment jsdom
import { h, render } from "preact";
import { describe, expect, it } from "vitest";
import type { Msg } from "../model";
import { rounds } from "../review/logic";
import { block } from "../testing/blocks";
import { MessageView } from "./Blocks";
import { commandPrompt } from "./command_prompt";
import { buildView } from "./rows";

// The text Claude Code records for "/orchestrator create TODO app by Next.js".
const RECORDED =
  "<command-message>orchestrator is running…</command-message>\n" +
  "<command-name>/orchestrator</command-name>\n" +
  "<command-args>create TODO app by Next.js</command-args>";

const msg = (i: number, role: string, text: string): Msg => ({
  msgId: `m${i}`,
  uuid: `m${i}`,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [block("text", { blockId: `m${i}:0`, text })],
});

describe("slash-command prompts", () => {
  it("reads the command as typed from the recorded tags, and nothing else as one", () => {
    const cases: [string, string | null][] = [
      [RECORDED, "/orchestrator create TODO app by Next.js"],
      // Older records put the name first and indent the tags.
      [
        "<command-name>/review</command-name>\n            <command-message>review</command-message>\n            <command-args></command-args>",
        "/review",
      ],
      ["<command-name>/clear</command-name>", "/clear"],
      ["<command-message>x</command-message><command-args>y</command-args>", null],
      [RECORDED + "\nand then this", null],
      ["please run <command-name>/x</command-name>", null],
      ["<command-name>/x</command-name><command-args>unclosed", null],
      ["plain prompt", null],
    ];
    for (const [text, shown] of cases) expect(commandPrompt(text)?.shown ?? null, text).toBe(shown);
  });

  it("shows a user's slash command as typed, with the recorded text behind a disclosure", () => {
    const messages = [msg(0, "user", RECORDED), msg(1, "assistant", RECORDED)];
    const view = buildView(messages, { showThinking: true, showToolCalls: true });
    // Only the user's prompt is a command; an assistant quoting the tags is prose.
    expect(view.items(1).map((i) => i.kind)).toEqual(["text"]);
    const root = document.createElement("div");
    render(h(MessageView, { msg: messages[0], items: view.items(0), index: 0, lang: "en" }), root);
    expect(root.querySelector(".command-line")!.textContent).toBe("/orchestrator create TODO app by Next.js");
    const recorded = root.querySelector("details.command-recorded")!;
    expect(recorded.querySelector("summary")!.textContent).toBe("Recorded text");
    expect(recorded.querySelector("pre")!.textContent).toBe(RECORDED);
    expect((recorded as HTMLDetailsElement).open).toBe(false);
    render(null, root);
  });

  it("names a round that starts with a slash command as typed in the round pickers", () => {
    const list = rounds([msg(0, "user", RECORDED), msg(1, "assistant", "ok"), msg(2, "user", "next")]);
    expect(list.map((r) => r.prompt)).toEqual(["/orchestrator create TODO app by Next.js", "next"]);
  });
});
