/** Row heights of a virtual list: estimates until a row is measured, kept in a
 * Fenwick tree so offsets and lookups stay logarithmic for 50,000+ rows. */
export class HeightIndex {
  readonly count: number;
  private readonly heights: Float64Array;
  private readonly tree: Float64Array;
  private readonly measured: Uint8Array;

  /** `from` lends its first rows' heights, measured or not: a list that grew
   * at its end asks for estimates of the new rows only. */
  constructor(count: number, estimate: (i: number) => number, from?: HeightIndex) {
    this.count = count;
    this.heights = new Float64Array(count);
    this.measured = new Uint8Array(count);
    this.tree = new Float64Array(count + 1);
    const kept = from ? Math.min(from.count, count) : 0;
    if (from && kept > 0) {
      this.heights.set(from.heights.subarray(0, kept));
      this.measured.set(from.measured.subarray(0, kept));
    }
    for (let i = kept; i < count; i++) this.heights[i] = Math.max(0, estimate(i));
    for (let i = 0; i < count; i++) {
      this.tree[i + 1] += this.heights[i];
      const parent = i + 1 + ((i + 1) & -(i + 1));
      if (parent <= count) this.tree[parent] += this.tree[i + 1];
    }
  }

  height(i: number): number {
    return this.heights[i];
  }

  isMeasured(i: number): boolean {
    return this.measured[i] === 1;
  }

  /** Records a measured height; returns the change. */
  set(i: number, h: number): number {
    this.measured[i] = 1;
    const delta = h - this.heights[i];
    if (delta === 0) return 0;
    this.heights[i] = h;
    for (let k = i + 1; k <= this.count; k += k & -k) this.tree[k] += delta;
    return delta;
  }

  /** Sum of the heights of rows [0, i). */
  offset(i: number): number {
    let s = 0;
    for (let k = Math.min(i, this.count); k > 0; k -= k & -k) s += this.tree[k];
    return s;
  }

  total(): number {
    return this.offset(this.count);
  }

  /** Index of the row that covers vertical position `y` (clamped to the rows). */
  indexAt(y: number): number {
    if (this.count === 0) return 0;
    if (y <= 0) return 0;
    let pos = 0;
    let rem = y;
    let step = 1;
    while (step * 2 <= this.count) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= this.count && this.tree[next] <= rem) {
        pos = next;
        rem -= this.tree[next];
      }
    }
    return Math.min(pos, this.count - 1);
  }
}
