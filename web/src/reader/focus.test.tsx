// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Msg } from "../model";
import { openHit } from "../search/SearchUI";
import type { SearchHit } from "../search/controller";
import { readerWithSession, sessionMeta } from "../testing/reader";
import { focusedMessage, rowAtOrAfter } from "./tabs";
import { TranscriptPane } from "./TranscriptPane";

const msg = (i: number, uuid: string | null = `u${i}`): Msg => ({
  msgId: `m${i}`,
  uuid,
  role: i % 2 ? "assistant" : "user",
  timestamp: null,
  model: null,
  sidechain: false,
  blocks: [{ blockId: `m${i}:0`, kind: "text", text: `message ${i}` } as Msg["blocks"][number]],
});

describe("the message a focus names", () => {
  const messages = [msg(0), msg(1, null), msg(2), msg(3)];
  it.each([
    ["its uuid where the index agrees", { uuid: "u2", index: 2 }, 2],
    ["its uuid where the index does not", { uuid: "u3", index: 0 }, 3],
    ["its index where the uuid is unknown", { uuid: "gone", index: 1 }, 1],
    ["its index where it has no uuid", { uuid: null, index: 1 }, 1],
    ["none past the end", { uuid: null, index: 4 }, null],
  ])("%s", (_, focus, want) => expect(focusedMessage(messages, focus)).toBe(want));

  it.each([
    [[0, 2, 5], 2, 1],
    [[0, 2, 5], 3, 2],
    [[0, 2, 5], 0, 0],
    [[0, 2, 5], 6, null],
    [[], 0, null],
  ])("row of %j at or after message %i", (visible, mi, want) => expect(rowAtOrAfter(visible, mi)).toBe(want));
});

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => render(null, root));

// jsdom keeps no scroll position: each element keeps its own here.
beforeAll(() => {
  const at = new WeakMap<Element, number>();
  Object.defineProperty(HTMLElement.prototype, "scrollTop", {
    configurable: true,
    get() {
      return at.get(this) ?? 0;
    },
    set(v: number) {
      at.set(this, Math.max(0, v));
    },
  });
});

const drawn = () => [...root.querySelectorAll(".vrow")].map((e) => Number(e.getAttribute("data-index")));

describe("a search hit", () => {
  const messages = Array.from({ length: 300 }, (_, i) => msg(i));
  const hit = (index: number, uuid: string | null): SearchHit => ({
    projectKey: "p",
    projectDisplay: "/p",
    session: sessionMeta,
    matchedField: "text",
    snippet: "message",
    matchMsgIndex: index,
    matchMsgUuid: uuid,
  });

  async function shown(open: (store: Parameters<typeof openHit>[0]) => void) {
    const { store, tab } = await readerWithSession(() => ({ messages, watchDigest: Array(32).fill(1) }));
    open(store);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const prefs = { showToolCalls: true, showThinking: true, fontScale: 1, spacing: "normal" as const };
    act(() => {
      render(h(TranscriptPane, { store, tab, prefs, readOnly: () => {} }), root);
    });
    return { store, tab };
  }

  it("opens its session at the message that holds the match", async () => {
    const { tab } = await shown((store) => openHit(store, hit(250, "u250")));
    expect(drawn()).toContain(250);
    expect(drawn()).not.toContain(0);
    expect(root.querySelector<HTMLElement>(".vlist")!.scrollTop).toBeGreaterThan(0);
    // Shown once: later reads keep wherever the reader has gone since.
    expect(tab.focus).toBeNull();
  });

  it("finds the message by its uuid when the index names another", async () => {
    await shown((store) => openHit(store, hit(3, "u200")));
    expect(drawn()).toContain(200);
  });

  it("opens at the start when it names no message, as a click in the list does", async () => {
    await shown((store) => openHit(store, { ...hit(0, null), matchMsgIndex: null }));
    expect(drawn()).toContain(0);
    expect(root.querySelector<HTMLElement>(".vlist")!.scrollTop).toBe(0);
  });
});
