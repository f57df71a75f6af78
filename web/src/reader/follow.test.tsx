// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n";
import { readerWithSession } from "../testing/reader";
import { TranscriptPane } from "./TranscriptPane";

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => {
  render(null, root);
  setLanguage("en");
});

async function shown(onFollowPane?: () => void) {
  const { store, invoke, tab } = await readerWithSession(() => ({ messages: [] }));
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
