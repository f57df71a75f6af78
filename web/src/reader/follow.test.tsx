// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import { setLanguage } from "../i18n";
import type { SessionMeta } from "../model";
import { KEYS, memoryStore } from "../prefs";
import { ReaderStore } from "./store";
import { TranscriptPane } from "./TranscriptPane";

const meta: SessionMeta = {
  id: "a",
  fileName: "a.jsonl",
  path: "/p/a.jsonl",
  title: "A",
  cwd: null,
  created: null,
  modified: 1,
  size: 1,
  messageCount: 0,
  codexInternal: false,
  codexArchived: false,
};

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => {
  render(null, root);
  setLanguage("en");
});

async function shown(onFollowPane?: () => void) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (command === "list_projects")
      return [{ dirName: "p", displayPath: "/p", sessionCount: 1, lastModified: 1, exists: true, bookmarked: false }];
    if (command === "list_sessions") return { total: 1, sessions: [meta] };
    if (command === "read_session") return { schemaVersion: 1, agent: args.agent, path: args.path, messages: [] };
    return null;
  });
  const store = new ReaderStore(
    makeGate(invoke).call,
    memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }),
  );
  await store.loadProjects();
  store.openSession(meta);
  await new Promise((r) => setTimeout(r, 0));
  const tab = store.tabs.get("claude:/p/a.jsonl")!;
  const prefs = { showToolCalls: true, showThinking: true, fontScale: 1, spacing: "normal" as const };
  const draw = () =>
    act(() => render(h(TranscriptPane, { store, tab, prefs, readOnly: () => {}, onFollowPane }), root));
  draw();
  return { store, tab, invoke, draw };
}

describe("a tab that does not follow its session", () => {
  it("says it lost the watch, in the page's language, and follows again on request", async () => {
    setLanguage("ja");
    const { store, tab, invoke, draw } = await shown();
    expect(root.querySelector(".follow-notice")).toBeNull();
    store.setUnfollowed(tab.id, true);
    draw();
    expect(root.querySelector(".follow-notice span")?.textContent).toContain("追従は終了しました");
    const reads = invoke.mock.calls.filter(([c]) => c === "read_session").length;
    const follows = tab.follows;
    await act(async () => root.querySelector<HTMLButtonElement>(".follow-notice button")!.click());
    expect(root.querySelector(".follow-notice button")?.textContent).toBe("再び追従");
    expect(tab.follows).toBe(follows + 1);
    expect(invoke.mock.calls.filter(([c]) => c === "read_session").length).toBe(reads + 1);
  });

  it("in a pane that is not the active one, says so and follows once chosen", async () => {
    const onFollowPane = vi.fn();
    await shown(onFollowPane);
    expect(root.querySelector(".follow-notice span")?.textContent).toContain("only the active pane");
    act(() => root.querySelector<HTMLButtonElement>(".follow-notice button")!.click());
    expect(onFollowPane).toHaveBeenCalledOnce();
  });
});
