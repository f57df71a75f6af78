// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import type { SessionTranscript } from "../model";
import { childMsg } from "../testing/blocks";
import { SubagentPanels } from "./panels";
import { SubagentPanel } from "./SubagentPanel";

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => render(null, root));

const prefs = { showToolCalls: true, showThinking: true, fontScale: 1, spacing: "normal" as const };

// A panel over a backend that answers every child with one message and `extra`'s members.
async function panelOf(extra: Partial<SessionTranscript>) {
  const invoke = vi.fn(async (_command: string, args: Record<string, unknown>) => ({
    schemaVersion: 1,
    agent: "claude",
    path: `/h/p/s/subagents/agent-${args.childThreadId}.jsonl`,
    messages: [childMsg("child")],
    ...extra,
  }));
  const panels = new SubagentPanels(makeGate(invoke).call);
  panels.open("tab", "claude", "/h/p/s.jsonl", "a1");
  // The panel follows the panels once its effect has run: render first, then let the read end.
  await act(async () => {
    render(h(SubagentPanel, { panels, tabId: "tab", prefs }), root);
  });
  await act(async () => {
    for (let i = 0; i < 200 && panels.current("tab")!.loading; i++) await new Promise((r) => setTimeout(r, 5));
  });
  return panels;
}

describe("sub-agent panel", () => {
  it("says that a child transcript the backend cut is shown in part, and nothing of a whole one", async () => {
    await panelOf({ partial: true });
    expect(root.querySelector(".subagent-panel .partial-notice")?.textContent).toContain("shown in part");
    render(null, root);
    await panelOf({});
    expect(root.querySelector(".subagent-panel")).not.toBeNull();
    expect(root.querySelector(".partial-notice")).toBeNull();
  });
});
