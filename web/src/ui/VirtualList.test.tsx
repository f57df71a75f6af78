// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SCROLL_LIMIT_PX } from "./scroll_map";
import { keyMove, VirtualList, type VirtualListApi } from "./VirtualList";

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
  const settle = () =>
    act(async () => {
      list.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    });
  // A wheel turn: the engine scrolls by it unless the list took it.
  const scrollBy = async (d: number) => {
    let taken = false;
    await act(() => {
      taken = !list.dispatchEvent(new WheelEvent("wheel", { deltaY: d, cancelable: true }));
    });
    if (!taken) list.scrollTop = at + d;
    await settle();
  };
  const press = async (key: string, init: KeyboardEventInit = {}) => {
    await act(() => {
      list.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
    });
    await settle();
  };
  /** A drag of the thumb to `at` of its track. */
  const drag = async (at: number) => {
    list.dispatchEvent(new Event("pointerdown"));
    list.scrollTop = at * (parseFloat(inner.style.height) - VIEW);
    await settle();
  };
  return { root, api, list, inner, draw, drawn, topOf, scrollBy, press, drag, scrollTop: () => at };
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
    const top = v.topOf(600_000) - v.scrollTop();
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top + ROW).toBeLessThanOrEqual(VIEW);
    // The wheel moves the rows by its own steps, and the thumb less, the same way.
    const thumb = v.scrollTop();
    await v.scrollBy(-240);
    expect(v.topOf(600_000) - v.scrollTop()).toBeCloseTo(top + 240, 6);
    expect(v.scrollTop()).toBeLessThan(thumb);
    expect(v.drawn()).toContain(600_000 - (VIEW + 240) / ROW + 1);
    v.draw(n + 5_000);
    expect(v.topOf(600_000) - v.scrollTop()).toBeCloseTo(top + 240, 6);
    render(null, v.root);
  });
});

describe("the keys and the thumb of a list", () => {
  // A list that fits the engine and one far taller than it paints.
  it.each([2_000, 1_000_000])("reaches either end with one press, and pages by a page, in %i rows", async (n) => {
    const v = mount(n);
    const lastAtBottom = () => {
      expect(v.drawn()).toContain(n - 1);
      expect(v.topOf(n - 1) + ROW).toBe(v.scrollTop() + VIEW);
    };
    const firstAtTop = () => {
      expect(v.drawn()[0]).toBe(0);
      expect(v.topOf(0)).toBe(v.scrollTop());
    };
    await v.press("End");
    lastAtBottom();
    await v.press("Home");
    firstAtTop();
    await v.press("End", { ctrlKey: true });
    lastAtBottom();
    // Followed at the end, as by the button: rows appended come into sight.
    v.draw(n + 3);
    expect(v.drawn()).toContain(n + 2);
    await v.press("Home", { ctrlKey: true });
    firstAtTop();

    // The rows' logical top, read from the first row drawn.
    const y = () => v.drawn()[0] * ROW + v.scrollTop() - v.topOf(v.drawn()[0]);
    await v.press("PageDown");
    const page = y();
    expect(page).toBeGreaterThanOrEqual(VIEW - 2 * ROW);
    expect(page).toBeLessThanOrEqual(VIEW);
    await v.press("PageDown");
    expect(y()).toBeCloseTo(2 * page, 6);
    await v.press("PageUp");
    expect(y()).toBeCloseTo(page, 6);
    render(null, v.root);
  });

  it("shows the rows where the thumb is dragged, and the last row at the end of its track", async () => {
    const n = 1_000_000;
    const v = mount(n);
    for (const at of [0.25, 0.5, 0.75]) {
      await v.drag(at);
      const first = v.drawn().find((i) => v.topOf(i) + ROW > v.scrollTop())!;
      expect(Math.abs(first / n - at)).toBeLessThan(0.02);
    }
    await v.drag(1);
    expect(v.topOf(n - 1) + ROW).toBe(v.scrollTop() + VIEW);
    // It stays at the end as the list grows, as after the button.
    v.draw(n + 4);
    expect(v.topOf(n + 3) + ROW).toBe(v.scrollTop() + VIEW);
    render(null, v.root);
  });

  it.each([
    ["End", {}, "list", "bottom"],
    ["Home", { ctrlKey: true }, "list", "top"],
    ["End", { shiftKey: true }, "list", null],
    ["PageDown", {}, "row", 560],
    ["PageUp", {}, "row", -560],
    ["PageDown", { ctrlKey: true }, "list", null],
    ["ArrowDown", {}, "row", 40],
    [" ", { shiftKey: true }, "list", -560],
    [" ", {}, "row", null],
    ["End", {}, "input", null],
    ["Home", { altKey: true }, "list", null],
    ["a", {}, "list", null],
  ] as const)("takes %s %o on the %s as %s", (key, mods, on, want) => {
    const target = document.createElement(on === "input" ? "input" : "div");
    const e = new KeyboardEvent("keydown", { key, ...mods });
    Object.defineProperty(e, "target", { value: target });
    expect(keyMove(e, VIEW, on === "list")).toBe(want);
  });
});
