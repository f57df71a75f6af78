import { describe, expect, it } from "vitest";
import { SCROLL_LIMIT_PX, ScrollMap } from "./scroll_map";

// Ten million rows of 24 px: 240 M px, far past what an engine paints.
const ROWS = 10_000_000;
const ROW = 24;
const VIEW = 600;

function longList(): ScrollMap {
  const m = new ScrollMap();
  m.measure(ROWS * ROW, VIEW);
  return m;
}
const firstRow = (m: ScrollMap) => Math.floor(m.y / ROW);
const lastRow = (m: ScrollMap) => Math.floor((m.y + m.view - 1) / ROW);

/** What the engine does with a physical position: keeps it within the scrolled height. */
function engine(m: ScrollMap, s: number): number {
  return Math.min(Math.max(0, s), m.maxS());
}

describe("ScrollMap of a list taller than an engine paints", () => {
  it("scrolls an element no taller than the limit, and a short list as it is", () => {
    const m = longList();
    expect(m.scaled()).toBe(true);
    expect(m.physicalHeight()).toBe(SCROLL_LIMIT_PX);
    expect(SCROLL_LIMIT_PX).toBeLessThan(2 ** 24 / 4);
    const short = new ScrollMap();
    short.measure(50_000, VIEW);
    expect(short.scaled()).toBe(false);
    expect(short.physicalHeight()).toBe(50_000);
    expect(short.scrolled(1234, false)).toBeNull();
    expect(short.y).toBe(1234);
    expect(short.jump(99_999)).toBe(50_000 - VIEW);
  });

  it.each([
    ["start", 0, 0, 0],
    ["middle", 0.5, ROWS / 2 - 100, ROWS / 2 + 100],
    ["end", 1, ROWS - VIEW / ROW, ROWS - VIEW / ROW],
  ])("maps a drag of the scroll bar to the %s of the rows", (_, at, lo, hi) => {
    const m = longList();
    m.scrolled(at * m.maxS(), false);
    expect(firstRow(m)).toBeGreaterThanOrEqual(lo);
    expect(firstRow(m)).toBeLessThanOrEqual(hi);
    // Back from the logical position to the same physical one.
    expect(m.physicalOf(m.y)).toBeCloseTo(at * m.maxS(), 3);
  });

  it("goes to the last row with the scroll bar at its end", () => {
    const m = longList();
    const s = m.jump((ROWS - 1) * ROW + ROW - VIEW);
    expect(s).toBe(m.maxS());
    expect(lastRow(m)).toBe(ROWS - 1);
    // The last row sits at the bottom of the viewport, inside the scrolled height.
    expect(m.top((ROWS - 1) * ROW) + ROW).toBe(m.s + VIEW);
    expect(m.s + VIEW).toBeLessThanOrEqual(m.physicalHeight());
  });

  it("moves the rows one to one under the wheel, and reaches both ends by it", () => {
    const m = longList();
    m.jump(ROWS * ROW * 0.3);
    const y0 = m.y;
    const top0 = m.top(y0);
    expect(m.scrolled(m.s + 100, true)).toBeNull();
    expect(m.y).toBe(y0 + 100);
    // What was in sight moved by just the step.
    expect(m.top(y0)).toBe(top0);

    for (const [dir, end] of [
      [-1, 0],
      [1, m.maxY()],
    ] as const) {
      // Far enough from the end for the physical position to drift from the mapping.
      m.jump(end - dir * 1_500_000);
      let steps = 0;
      let resets = 0;
      while (m.y !== end && steps++ < 20_000) {
        const before = m.y;
        const set = m.scrolled(engine(m, m.s + dir * 120), true);
        if (set !== null) {
          resets++;
          m.s = engine(m, set);
        }
        expect(Math.abs(m.y - before)).toBeLessThanOrEqual(120);
      }
      // The physical position is set back rarely: a smooth scroll runs on undisturbed.
      expect(resets).toBeLessThanOrEqual(4);
      expect(m.y).toBe(end);
      expect(m.s).toBe(end === 0 ? 0 : m.maxS());
    }
  });

  it("keeps what is in sight when rows are added at the end", () => {
    const m = longList();
    m.jump(ROWS * ROW * 0.75);
    m.scrolled(m.s + 240, true);
    const y = m.y;
    const top = m.top(y);
    m.measure((ROWS + 5_000) * ROW, VIEW);
    expect(m.y).toBe(y);
    expect(m.top(y)).toBe(top);
  });

  it("keeps what is in sight when a row above it changes height", () => {
    const m = longList();
    m.jump(ROWS * ROW * 0.5);
    const y = m.y;
    const top = m.top(y);
    m.measure(ROWS * ROW + 300, VIEW);
    m.shift(300);
    expect(m.top(y + 300)).toBe(top);
  });
});
