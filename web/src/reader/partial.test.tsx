// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Msg } from "../model";
import { setLanguage } from "../i18n";
import { readerWithSession } from "../testing/reader";
import { underGermanSystem } from "../testing/system_locale";
import type { ReaderStore } from "./store";
import { TranscriptPane } from "./TranscriptPane";

const text = (id: string, role: string, words: string): Msg => ({
  msgId: id,
  uuid: null,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [{ blockId: id + ":0", kind: "text", text: words } as Msg["blocks"][number]],
});

// A reader whose backend answers the transcript as given (`reply.answer`, which the test may
// change), the session opened in a tab.
async function opened(answer: Record<string, unknown>) {
  const reply = { answer };
  return { ...(await readerWithSession(() => reply.answer)), reply };
}

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => render(null, root));

function show(store: ReaderStore, tab: ReturnType<ReaderStore["tabs"]["get"]>) {
  const prefs = { showToolCalls: true, showThinking: true, fontScale: 1, spacing: "normal" as const };
  act(() => {
    render(h(TranscriptPane, { store, tab: tab!, prefs, readOnly: () => {} }), root);
  });
}

describe("a session shown in part", () => {
  it("titles the marker of entries left out as such, in the page's language, with its time", async () => {
    const marker = { ...text("session-cut", "assistant", "[truncated]"), timestamp: "2026-03-04T05:06:07Z" };
    const { store, tab } = await opened({
      messages: [marker, { ...text("m9", "user", "latest"), timestamp: "2026-03-04T05:06:07Z" }],
      watchDigest: Array(32).fill(6),
      partial: true,
      leftOut: 7,
    });
    for (const [lang, title] of [
      ["en", "Entries left out"],
      ["ja", "省略された項目"],
    ] as const) {
      setLanguage(lang);
      show(store, tab);
      const head = root.querySelector(".msg .msg-head")!;
      expect(head.querySelector(".role")?.textContent).toBe(title);
      expect(head.querySelector("time")?.getAttribute("datetime")).toBe(marker.timestamp);
      expect(head.querySelector("time")?.textContent).not.toBe("");
    }
    setLanguage("en");
  });

  it("says so above a cut transcript, and not above a whole one", async () => {
    const cut = await opened({
      messages: [text("m0", "user", "hello"), text("session-cut", "assistant", "[truncated]")],
      watchDigest: Array(32).fill(1),
      partial: true,
    });
    expect(cut.tab.partial).toBe(true);
    show(cut.store, cut.tab);
    expect(root.querySelector(".partial-notice")?.textContent).toContain("shown in part");

    const whole = await opened({ messages: [text("m0", "user", "hello")], watchDigest: Array(32).fill(2) });
    expect(whole.tab.partial).toBe(false);
    show(whole.store, whole.tab);
    expect(root.querySelector(".partial-notice")).toBeNull();
  });

  it("drops the note once a read answers the session whole", async () => {
    const { store, reply, tab } = await opened({
      messages: [text("m0", "user", "hello")],
      watchDigest: Array(32).fill(1),
      partial: true,
    });
    expect(tab.partial).toBe(true);
    // The same messages, now answered without the mark: the tab follows the last read.
    reply.answer = { messages: [text("m0", "user", "hello")], watchDigest: Array(32).fill(1) };
    await store.readTab(tab);
    expect(tab.partial).toBe(false);
  });

  it("says how many of the earliest entries a session shown from its newest part leaves out", async () => {
    const { store, tab } = await opened({
      messages: [text("session-cut", "assistant", "[truncated]"), text("m9", "user", "latest")],
      watchDigest: Array(32).fill(3),
      partial: true,
      leftOut: 123456,
    });
    expect(tab.leftOut).toBe(123456);
    await underGermanSystem(() => show(store, tab));
    const notice = root.querySelector(".partial-notice")?.textContent ?? "";
    expect(notice).toContain("newest part");
    expect(notice).toContain("123,456");
    expect(root.querySelector(".partial-notice button")).toBeNull();
  });

  it("follows the live events of a session shown in part without reading it again", async () => {
    const { store, reply, tab } = await opened({
      messages: [text("session-cut", "assistant", "[truncated]"), text("m1", "user", "one")],
      watchDigest: Array(32).fill(4),
      partial: true,
      leftOut: 10,
    });
    const read = vi.spyOn(store, "readTab");
    // Appended messages that continue the tab, of a read that says it is in part.
    store.onAppend({
      path: tab.path,
      startIndex: 2,
      previousWatchDigest: Array(32).fill(4),
      watchDigest: Array(32).fill(5),
      messages: [text("m2", "assistant", "two")],
      partial: true,
    });
    expect(tab.messages?.length).toBe(3);
    expect(tab.partial).toBe(true);
    // Grown past what is shown: said, not read again.
    store.onAppend({
      path: tab.path,
      startIndex: 3,
      previousWatchDigest: Array(32).fill(5),
      watchDigest: Array(32).fill(5),
      messages: [],
      partial: true,
      grown: true,
    });
    expect(read).not.toHaveBeenCalled();
    expect(tab.grown).toBe(true);
    show(store, tab);
    expect(root.querySelector(".partial-notice")?.textContent).toContain("added");
    // Reading it again clears the note.
    reply.answer = { messages: [text("m3", "user", "three")], watchDigest: Array(32).fill(6) };
    read.mockRestore();
    act(() => (root.querySelector(".partial-notice button") as HTMLButtonElement).click());
    await new Promise((r) => setTimeout(r, 0));
    expect(tab.grown).toBe(false);
    expect(tab.partial).toBe(false);
  });
});
