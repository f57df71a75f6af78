// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SCROLL_LIMIT_PX } from "./scroll_map";
import { VirtualList, type VirtualListApi } from "./VirtualList";

const ROW = 24;
const VIEW = 600;

// jsdom neither lays out nor scrolls: the viewport is VIEW px high and the scroll
// position is clamped to the scrolled element's height, as an engine does.
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get() {
      return (this as HTMLElement).classList.contains("vlist") ? VIEW : 0;
    },
  });
});
afterAll(() => {
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
});

function mount(count: number) {
  const root = document.createElement("div");
  document.body.appendChild(root);
  const api: { current: VirtualListApi | null } = { current: null };
  const draw = (n: number) =>
    act(() =>
      render(
        h(VirtualList, {
          count: n,
          resetKey: "k",
          estimate: () => ROW,
          rowKey: (i) => i,
          renderRow: (i) => h("span", null, "row " + i),
          apiRef: api,
        }),
        root,
      ),
    );
  draw(count);
  const list = root.querySelector<HTMLElement>(".vlist")!;
  const inner = root.querySelector<HTMLElement>(".vlist-inner")!;
  let at = 0;
  Object.defineProperty(list, "scrollTop", {
    get: () => at,
    set: (v: number) => (at = Math.min(Math.max(0, v), parseFloat(inner.style.height) - VIEW)),
  });
  const drawn = () => [...root.querySelectorAll<HTMLElement>(".vrow")].map((e) => Number(e.dataset.index));
  // Physical top of row i in the scrolled element (rows are drawn ROW px high).
  const topOf = (i: number) => {
    const win = root.querySelector<HTMLElement>(".vlist-window")!;
    const shift = Number(/translateY\((-?[\d.e+]+)px\)/.exec(win.style.transform)![1]);
    return shift + (i - drawn()[0]) * ROW;
  };
  const scrollBy = async (d: number) => {
    list.dispatchEvent(new Event("wheel"));
    list.scrollTop = at + d;
    await act(async () => {
      list.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    });
  };
  return { root, api, list, inner, draw, drawn, topOf, scrollBy, scrollTop: () => at };
}

describe("a list longer than an engine paints", () => {
  it("shows its last row at the bottom of a scrolled height within the limit, and keeps it as rows come", async () => {
    const n = 1_000_000;
    const v = mount(n);
    expect(parseFloat(v.inner.style.height)).toBe(SCROLL_LIMIT_PX);
    expect(v.drawn()[0]).toBe(0);
    await act(async () => v.api.current!.scrollToBottom());
    expect(v.drawn()).toContain(n - 1);
    expect(v.scrollTop()).toBe(SCROLL_LIMIT_PX - VIEW);
    expect(v.topOf(n - 1) + ROW).toBe(v.scrollTop() + VIEW);

    // Followed at the end, rows appended come into sight.
    v.draw(n + 10);
    expect(v.drawn()).toContain(n + 9);
    expect(v.topOf(n + 9) + ROW).toBe(v.scrollTop() + VIEW);
    render(null, v.root);
  });

  it("goes to a row in the middle and steps from there, keeping it when rows are added", async () => {
    const n = 1_000_000;
    const v = mount(n);
    await act(async () => v.api.current!.scrollToIndex(600_000));
    expect(v.drawn()).toContain(600_000);
    const top = v.topOf(600_000);
    expect(top).toBeGreaterThanOrEqual(v.scrollTop());
    expect(top + ROW).toBeLessThanOrEqual(v.scrollTop() + VIEW);
    // The wheel moves the rows by its own steps.
    await v.scrollBy(-240);
    expect(v.topOf(600_000)).toBe(top);
    expect(v.drawn()).toContain(600_000 - (VIEW + 240) / ROW + 1);
    v.draw(n + 5_000);
    expect(v.topOf(600_000)).toBe(top);
    render(null, v.root);
  });
});
