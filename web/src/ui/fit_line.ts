import { useLayoutEffect, type MutableRef } from "preact/hooks";

/** The font size at which a line `need` pixels wide at `size` fits `room`: `size` when it
 * fits already, smaller in proportion otherwise (a text's width follows its font size). */
export function fittedSize(size: number, room: number, need: number): number {
  return need <= room || need <= 0 ? size : Math.floor(((size * room) / need) * 10) / 10;
}

/** Keeps the one line of text of `ref` within its box: the font its styles give it, or a
 * smaller one where the text would overflow; fitted again when the box's width changes. */
export function useFitLine(ref: MutableRef<HTMLElement | null>, text: string): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const fit = () => {
      el.style.fontSize = "";
      const size = parseFloat(getComputedStyle(el).fontSize);
      const fitted = fittedSize(size, el.clientWidth, el.scrollWidth);
      if (Number.isFinite(fitted) && fitted !== size) el.style.fontSize = `${fitted}px`;
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    let width = el.clientWidth;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fit();
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref, text]);
}
