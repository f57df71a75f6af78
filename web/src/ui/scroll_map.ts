/** The scroll position of a list that may be taller than an engine paints.
 *
 * WebKitGTK paints nothing of an element past about 2^24 px, so a list of a
 * few hundred thousand rows would be blank at its end. The list therefore
 * scrolls a stand-in no taller than `limit` (the physical height) and keeps
 * its own position among the rows (the logical one), which it draws relative
 * to the viewport.
 *
 * A list that fits keeps the two the same. One that does not maps them onto
 * each other in proportion, so that the scroll bar's thumb always stands
 * where the rows in sight stand in the list: a drag of the thumb goes through
 * the mapping. Small moves (wheel, keys, touch) move the rows by their own
 * length, and the thumb follows by that length scaled down: the list sets the
 * physical position after each of them, so the thumb only ever moves the way
 * the rows do (the list takes the wheel and the keys itself on such a list,
 * since setting the position would cut an engine's smooth scroll short). Rows
 * measured above the viewport move the rows' place in the list, not the thumb:
 * the steps that follow let the two meet again. */

export const SCROLL_LIMIT_PX = 4_000_000;

/** A position set that the engine may round differs from the one asked for by less than this. */
const SAME_PX = 1;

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

  maxY(): number {
    return Math.max(0, this.total - this.view);
  }

  maxS(): number {
    return Math.max(0, this.physicalHeight() - this.view);
  }

  /** Where the mapping puts the physical position for logical `y`. */
  physicalOf(y: number): number {
    if (!this.scaled()) return clamp(y, 0, this.maxS());
    return (clamp(y, 0, this.maxY()) * this.maxS()) / this.maxY();
  }

  logicalOf(s: number): number {
    if (!this.scaled()) return clamp(s, 0, this.maxY());
    return (clamp(s, 0, this.maxS()) * this.maxY()) / this.maxS();
  }

  /** Takes a physical scroll position the engine reports; `relative` when the
   * move came from touch or another small step the list did not make itself.
   * Returns the physical position to set, or null when it may stay. */
  scrolled(s: number, relative: boolean): number | null {
    const before = this.s;
    const ds = s - before;
    this.s = s;
    if (!this.scaled()) {
      this.y = clamp(s, 0, this.maxY());
      return null;
    }
    // The echo of a position the list set itself, or no move at all.
    if (Math.abs(ds) < SAME_PX) return null;
    if (relative && Math.abs(ds) <= 2 * Math.max(this.view, 1)) return this.step(ds, before);
    // A drag: the rows go where the thumb is, which stays.
    this.y = this.logicalOf(s);
    return null;
  }

  /** Moves the rows by `d` px (a step of the wheel or the keys); returns the physical position to set, or null.
   * The thumb follows the mapping, but never against the step: where rows measured
   * above left it ahead of the mapping, it waits for the rows. */
  moveBy(d: number): number | null {
    return this.step(d, this.s);
  }

  /** Rows above the viewport changed height by `d` in all, and the list is now `total`
   * high: what is in sight stays where it is. Returns the physical position to set, or
   * null: on a scaled list the thumb stays (a row measured must not move it against the
   * rows, nor cut an engine's scroll short), and the next steps take up the difference. */
  shift(d: number, total: number): number | null {
    this.y += d;
    this.measure(total, this.view);
    return this.scaled() ? null : this.follow();
  }

  /** Jumps to logical `y`; returns the physical position to set. */
  jump(y: number): number {
    this.y = clamp(y, 0, this.maxY());
    this.s = this.physicalOf(this.y);
    return this.s;
  }

  /** Physical top of the row that starts at logical `offset`, in the scrolled element. */
  top(offset: number): number {
    return this.s + offset - this.y;
  }

  /** Fraction of the list above the viewport, by the rows (0 at the top, 1 at the end). */
  rowsAt(): number {
    return this.maxY() > 0 ? this.y / this.maxY() : 0;
  }

  /** Fraction of the scroll bar's track above its thumb. */
  thumbAt(): number {
    return this.maxS() > 0 ? this.s / this.maxS() : 0;
  }

  /** Moves the rows by `d` from where the thumb stood at `from` (before the engine moved
   * it, when it did). */
  private step(d: number, from: number): number | null {
    this.y = clamp(this.y + d, 0, this.maxY());
    return this.follow(this.scaled() && (this.physicalOf(this.y) - from) * d < 0 ? from : undefined);
  }

  /** Sets the physical position to `want`, by default the one that belongs to the logical
   * one; null when the present one is as good. */
  private follow(want = this.physicalOf(this.y)): number | null {
    if (this.scaled() ? Math.abs(this.s - want) < SAME_PX : this.s === want) return null;
    this.s = want;
    return want;
  }
}

function clamp(x: number, lo: number, hi: number): number {
  return x < lo ? lo : x > hi ? hi : x;
}
