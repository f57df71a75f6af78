import { describe, expect, it } from "vitest";
import { HeightIndex } from "./heights";

describe("HeightIndex", () => {
  it("answers offsets and row lookups after measurements", () => {
    const h = new HeightIndex(5, (i) => 10 * (i + 1)); // 10 20 30 40 50
    expect(h.total()).toBe(150);
    expect(h.offset(3)).toBe(60);
    expect([0, 9, 10, 29, 30, 59, 60, 149, 500, -4].map((y) => h.indexAt(y))).toEqual([0, 0, 1, 1, 2, 2, 3, 4, 4, 0]);
    expect(h.set(1, 5)).toBe(-15);
    expect(h.offset(2)).toBe(15);
    expect(h.indexAt(15)).toBe(2);
    expect(h.isMeasured(1)).toBe(true);
    expect(h.isMeasured(0)).toBe(false);
  });

  it("matches a plain prefix sum on a large list", () => {
    const n = 50_000;
    const h = new HeightIndex(n, (i) => 20 + (i % 7));
    const plain = Array.from({ length: n }, (_, i) => 20 + (i % 7));
    for (let i = 0; i < n; i += 997) {
      h.set(i, 100);
      plain[i] = 100;
    }
    const prefix = [0];
    for (const x of plain) prefix.push(prefix[prefix.length - 1] + x);
    for (const i of [0, 1, 996, 997, 998, 25_000, 49_999, 50_000]) expect(h.offset(i)).toBe(prefix[i]);
    for (const i of [0, 997, 12_345, 49_999]) {
      expect(h.indexAt(prefix[i])).toBe(i);
      expect(h.indexAt(prefix[i] + plain[i] - 0.5)).toBe(i);
    }
  });

  it("handles an empty list", () => {
    const h = new HeightIndex(0, () => 1);
    expect(h.total()).toBe(0);
    expect(h.indexAt(10)).toBe(0);
  });
});
