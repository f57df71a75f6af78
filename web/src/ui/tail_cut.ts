import { createContext } from "preact";
import { useLayoutEffect, useState, type MutableRef } from "preact/hooks";

// Paths cut at their start, one rule for a whole column: every path shows the same
// number of its last characters, so paths that differ only at their end are cut at
// the same place and their ends line up, whatever the width of the letters that
// tell them apart.

/** Every path whole. */
export const WHOLE = Number.POSITIVE_INFINITY;

/** `path` with only its last `keep` characters, an ellipsis in front when cut. */
export function cutStart(path: string, keep: number): string {
  const chars = Array.from(path);
  return chars.length <= keep ? path : "…" + chars.slice(chars.length - keep).join("");
}

/** The most last characters every path can show and still fit `room`, as measured by
 * `width`; WHOLE when every path fits as it is. */
export function sharedKeep(paths: string[], room: number, width: (text: string) => number): number {
  if (paths.every((p) => width(p) <= room)) return WHOLE;
  const fits = (keep: number) => paths.every((p) => width(cutStart(p, keep)) <= room);
  let lo = 0;
  let hi = Math.max(...paths.map((p) => Array.from(p).length));
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** How many last characters the paths of the enclosing column show. */
export const PathKeep = createContext(WHOLE);

let canvas: HTMLCanvasElement | null = null;

/** Measures the paths drawn (`[data-cut-path]`) under `root` and answers how many of
 * their last characters they all show; measured again when the root's width or the
 * paths' room changes (the columns beside them change width with the page's language). */
export function useSharedKeep(root: MutableRef<HTMLElement | null>, key: string): number {
  const [keep, setKeep] = useState(WHOLE);
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const measure = () => {
      const cells = [...el.querySelectorAll<HTMLElement>("[data-cut-path]")];
      canvas ??= document.createElement("canvas");
      const ctx = cells.length > 0 ? canvas.getContext("2d") : null;
      if (!ctx) return setKeep(WHOLE);
      ctx.font = getComputedStyle(cells[0]).font;
      const room = Math.min(...cells.map((c) => c.clientWidth));
      // A pixel to spare: the canvas and the page may round a text's width apart.
      setKeep(
        sharedKeep(
          cells.map((c) => c.dataset.cutPath!),
          room - 1,
          (t) => ctx.measureText(t).width,
        ),
      );
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const first = el.querySelector<HTMLElement>("[data-cut-path]");
    const widths = () => `${el.clientWidth} ${first?.clientWidth ?? 0}`;
    let seen = widths();
    const ro = new ResizeObserver(() => {
      if (widths() === seen) return;
      seen = widths();
      measure();
    });
    ro.observe(el);
    if (first) ro.observe(first);
    return () => ro.disconnect();
  }, [root, key]);
  return keep;
}
