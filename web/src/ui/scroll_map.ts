/** The scroll position of a list that may be taller than an engine paints.
 *
 * WebKitGTK paints nothing of an element past about 2^24 px, so a list of a
 * few hundred thousand rows would be blank at its end. The list therefore
 * scrolls a stand-in no taller than `limit` (the physical height) and keeps
 * its own position among the rows (the logical one), which it draws relative
 * to the viewport.
 *
 * A list that fits keeps the two the same. One that does not maps them onto
 * each other: one to one over the first and the last eighth of the physical
 * height, linearly between. Small moves (wheel, keys, touch) move the rows by
 * just as much, so they stay smooth; a drag of the scroll bar or a jump moves
 * through the mapping. Small moves let the physical position drift from where
 * the mapping puts it; it is set back, which the user does not see, once the
 * drift passes half an eighth (the scroll bar stays near the truth, and an
 * end of the physical height is never reached before that of the rows), and
 * on entering an eighth at an end, so that its ends meet. */

export const SCROLL_LIMIT_PX = 4_000_000;

export interface RowHeights {
  readonly count: number;
  total(): number;
}

export class ScrollMap {
  /** Logical top of the viewport, in px from the first row. */
  y = 0;
  /** The physical scroll position last seen or set. */
  s = 0;
  view = 0;
  total = 0;

  constructor(readonly limit = SCROLL_LIMIT_PX) {}

  /** Takes the list's current height and the viewport's; the position stays in range. */
  measure(total: number, view: number): void {
    this.total = Math.max(0, total);
    this.view = Math.max(0, view);
    this.y = clamp(this.y, 0, this.maxY());
    this.s = clamp(this.s, 0, this.maxS());
  }

  /** Height of the element that is scrolled. */
  physicalHeight(): number {
    return Math.min(this.total, this.limit);
  }

  scaled(): boolean {
    return this.total > this.limit && this.maxS() > 0;
  }

  /** The part at either end that is scrolled one to one. */
  edge(): number {
    return this.maxS() / 8;
  }

  maxY(): number {
    return Math.max(0, this.total - this.view);
  }

  maxS(): number {
    return Math.max(0, this.physicalHeight() - this.view);
  }

  /** Where the mapping puts the physical position for logical `y`. */
  physicalOf(y: number): number {
    if (!this.scaled()) return clamp(y, 0, this.maxS());
    const e = this.edge();
    const maxY = this.maxY();
    const maxS = this.maxS();
    if (y <= e) return y;
    if (y >= maxY - e) return maxS - (maxY - y);
    return e + ((y - e) * (maxS - 2 * e)) / (maxY - 2 * e);
  }

  logicalOf(s: number): number {
    if (!this.scaled()) return clamp(s, 0, this.maxY());
    const e = this.edge();
    const maxY = this.maxY();
    const maxS = this.maxS();
    if (s <= e) return s;
    if (s >= maxS - e) return maxY - (maxS - s);
    return e + ((s - e) * (maxY - 2 * e)) / (maxS - 2 * e);
  }

  /** Takes a physical scroll position the engine reports; `relative` when the
   * move came from the wheel, the keys or touch. Returns the physical position
   * to set, or null when it may stay. */
  scrolled(s: number, relative: boolean): number | null {
    const ds = s - this.s;
    this.s = s;
    if (!this.scaled()) {
      this.y = clamp(s, 0, this.maxY());
      return null;
    }
    if (relative && Math.abs(ds) <= 2 * Math.max(this.view, 1)) this.y = clamp(this.y + ds, 0, this.maxY());
    else this.y = this.logicalOf(s);
    return this.drift();
  }

  /** Moves the logical position by `d` (rows above it changed height): what is
   * in sight stays where it is. Returns the physical position to set, or null. */
  shift(d: number): number | null {
    this.y = clamp(this.y + d, 0, this.maxY());
    if (!this.scaled()) return this.place();
    return this.drift();
  }

  /** Jumps to logical `y`; returns the physical position to set. */
  jump(y: number): number {
    this.y = clamp(y, 0, this.maxY());
    return this.place();
  }

  /** Physical top of the row that starts at logical `offset`, in the scrolled element. */
  top(offset: number): number {
    return this.s + offset - this.y;
  }

  private place(): number {
    this.s = this.physicalOf(this.y);
    return this.s;
  }

  /** Sets the physical position back where the mapping puts it (see above). */
  private drift(): number | null {
    const want = this.physicalOf(this.y);
    const off = Math.abs(this.s - want);
    if (off <= 1) return null;
    const e = this.edge();
    const atEnd = this.y <= e || this.y >= this.maxY() - e || this.s <= 0 || this.s >= this.maxS();
    if (atEnd || off > e / 2) return this.place();
    return null;
  }
}

function clamp(x: number, lo: number, hi: number): number {
  return x < lo ? lo : x > hi ? hi : x;
}
