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

  // The thumb at a place of its track shows the rows at the same place of the list, and
  // back: lists just past the limit, of the 20 M px transcript and of ten million rows.
  it.each([4_100_000, 20_000_000, ROWS * ROW])("puts the thumb where the rows are in a list of %i px", (total) => {
    const m = new ScrollMap();
    m.measure(total, VIEW);
    expect(m.scaled()).toBe(true);
    for (const at of [0, 0.25, 0.5, 0.75, 1]) {
      m.scrolled(at * m.maxS(), false);
      expect(m.thumbAt()).toBeCloseTo(at, 9);
      expect(Math.abs(m.rowsAt() - at)).toBeLessThan(0.001);
      m.jump(at * m.maxY());
      expect(Math.abs(m.thumbAt() - at)).toBeLessThan(0.001);
    }
    // Top and end of the track are those of the rows.
    m.scrolled(m.maxS(), false);
    expect(m.y).toBe(m.maxY());
    m.scrolled(0, false);
    expect(m.y).toBe(0);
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

  it("moves the rows one to one by steps, the thumb only their way, to both ends", () => {
    const m = longList();
    m.jump(ROWS * ROW * 0.3);
    const y0 = m.y;
    // A touch step the engine made: the rows move by it, the thumb by its share.
    const s0 = m.s;
    const set = m.scrolled(engine(m, s0 + 100), true);
    expect(m.y).toBe(y0 + 100);
    expect(set).toBeCloseTo(m.physicalOf(y0 + 100), 6);
    expect(set! - s0).toBeGreaterThan(0);
    expect(set! - s0).toBeLessThan(100);

    for (const dir of [1, -1]) {
      const end = () => (dir > 0 ? m.maxY() : 0);
      m.jump(end() - dir * 600_000);
      let steps = 0;
      while (m.y !== end() && steps++ < 20_000) {
        const [y, s] = [m.y, m.s];
        const to = m.moveBy(dir * 120);
        if (to !== null) m.s = engine(m, to);
        // Now and then a row above comes into sight shorter than estimated: what is in
        // sight stays, and so does the thumb.
        if (steps % 50 === 0) {
          expect(m.shift(-300, m.total - 300)).toBeNull();
        }
        expect(Math.abs(m.y - y)).toBeLessThanOrEqual(300 + 120);
        // Never back against the rows, and always about where they are.
        expect((m.s - s) * dir).toBeGreaterThanOrEqual(0);
        expect(Math.abs(m.thumbAt() - m.rowsAt())).toBeLessThan(0.02);
      }
      expect(m.y).toBe(end());
      expect(m.s).toBe(dir < 0 ? 0 : m.maxS());
    }
  });

  it("takes the echo of a position it set as no move", () => {
    const m = longList();
    const s = m.jump(ROWS * ROW * 0.6);
    const y = m.y;
    // The engine keeps whole pixels: the echo differs by less than one.
    expect(m.scrolled(Math.round(s), true)).toBeNull();
    expect(m.scrolled(Math.round(s), false)).toBeNull();
    expect(m.y).toBe(y);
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
    const inSight = m.top(y) - m.s;
    expect(m.shift(300, ROWS * ROW + 300)).toBeNull();
    expect(m.top(y + 300) - m.s).toBe(inSight);
  });
});
