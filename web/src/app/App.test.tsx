// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryStore } from "../prefs";
import { ReaderStore } from "../reader/store";
import { App } from "./App";
import { unsaved, type Work } from "./unsaved";

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });

const REVIEW = {
  id: "r1",
  agent: "claude",
  sessionPath: "/h/.claude/projects/-w/s.jsonl",
  captureId: null,
  createdAt: null,
  segmentDetails: [],
};

/** The whole page over a backend with no projects; the desktop window's close handler is
 * taken where the bridge would take it. */
async function page() {
  const call = vi.fn(async (command: string) => {
    if (command === "list_projects") return [];
    if (command === "window_exit_app") return null;
    if (command === "review_history") return [REVIEW];
    if (command === "review_history_metadata") return [];
    if (command === "review_detail") return REVIEW;
    throw new Error(`Command ${command} not found`);
  });
  let closeRequest: (() => boolean) | null = null;
  const onCloseRequest = (handler: () => boolean) => {
    closeRequest = handler;
    return () => void (closeRequest = null);
  };
  root = document.createElement("div");
  document.body.append(root);
  await act(async () =>
    render(
      h(App, {
        store: new ReaderStore(call, memoryStore()),
        kv: memoryStore(),
        listen: () => () => {},
        onCloseRequest,
      }),
      root,
    ),
  );
  await settle();
  return { call, close: () => closeRequest!() };
}

const $ = (sel: string) => root.querySelector<HTMLElement>(sel);
const click = async (sel: string) => {
  await act(async () => $(sel)!.click());
  await settle();
};
const work = (keeping: Work["keeping"], screen: string): Work => ({ label: () => "the draft", keeping, screen });
const on = (sel: string) => $(sel)!.getAttribute("aria-pressed") === "true";

describe("the page's ways out", () => {
  it("asks on the rail about the asked work of the screen left, and only that", async () => {
    await page();
    // Kept work and another screen's asked work wait for the return: the rail goes at once.
    act(() => {
      unsaved.hold("kept", work("kept", "reader"));
      unsaved.hold("elsewhere", work("asked", "tools"));
    });
    await click(".reports-button");
    expect($(".leave-question")).toBeNull();
    expect(on(".reports-button")).toBe(true);

    await click(".rail .rail-button");
    act(() => unsaved.hold("here", work("asked", "reader")));
    await click(".stats-button");
    expect($(".leave-question")?.textContent).toContain("Discard the changes to the draft?");
    await click(".leave-question .keep-editing");
    expect(on(".rail .rail-button")).toBe(true);
    await click(".stats-button");
    await click(".leave-question .discard-changes");
    expect(on(".stats-button")).toBe(true);
  });

  it("asks before a report opens its session in the reader, and opens it only once the work is discarded", async () => {
    await page();
    await click(".reports-button");
    await click(".report-row button");
    act(() => unsaved.hold("here", work("asked", "reports")));
    await click(".reports-open");
    expect($(".leave-question")).not.toBeNull();
    await click(".leave-question .keep-editing");
    expect(on(".reports-button")).toBe(true);
    expect($(".tab")).toBeNull();

    await click(".reports-open");
    await click(".leave-question .discard-changes");
    expect(on(".rail .rail-button")).toBe(true);
    expect($(".tab")?.textContent).toContain("s.jsonl");
  });

  it("holds the window's close and the tab's unload while any work is held, and exits once it is discarded", async () => {
    const { call, close } = await page();
    const unloadHeld = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(close()).toBe(false);
    expect(unloadHeld()).toBe(false);

    act(() => unsaved.hold("kept", work("kept", "reader")));
    expect(unloadHeld()).toBe(true);
    let held = false;
    act(() => void (held = close()));
    expect(held).toBe(true);
    await settle();
    expect($(".leave-question")?.dataset.closes).toBe("true");
    await click(".leave-question .keep-editing");
    expect(call).not.toHaveBeenCalledWith("window_exit_app", expect.anything());

    act(() => void close());
    await click(".leave-question .discard-changes");
    expect(call).toHaveBeenCalledWith("window_exit_app", {});
    expect(unloadHeld()).toBe(false);
  });
});
