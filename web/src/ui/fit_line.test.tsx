// @vitest-environment jsdom
import { render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useFitLine } from "./fit_line";

// jsdom lays nothing out: a line is as wide as its characters at 0.6 of its font size
// (two for a wide one), in a box 100 pixels wide, the font 20 pixels unless set.
const CARD = 100;
const sizeOf = (el: HTMLElement) => parseFloat(el.style.fontSize || "20");
const lineWidth = (el: HTMLElement) =>
  Array.from(el.textContent ?? "").reduce((w, c) => w + (c > "\u3000" ? 1.2 : 0.6) * sizeOf(el), 0);

function Value(props: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useFitLine(ref, props.text);
  return (
    <div class="value" ref={ref}>
      {props.text}
    </div>
  );
}

const root = document.createElement("div");
beforeEach(() => {
  document.body.append(root);
  const proto = HTMLElement.prototype;
  Object.defineProperty(proto, "clientWidth", { configurable: true, get: () => CARD });
  Object.defineProperty(proto, "scrollWidth", {
    configurable: true,
    get(this: HTMLElement) {
      return Math.max(CARD, Math.ceil(lineWidth(this)));
    },
  });
  const style = document.createElement("style");
  style.textContent = ".value { font-size: 20px; }";
  document.head.append(style);
});
afterEach(() => {
  render(null, root);
  // The element's own measures come back from its prototype's.
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
  delete (HTMLElement.prototype as { scrollWidth?: number }).scrollWidth;
});

describe("a figure kept on one line", () => {
  it("is drawn smaller where it would overflow its card, and as styled again once it fits", () => {
    act(() => render(<Value text="$2,127.96 以上" />, root));
    const el = root.querySelector<HTMLElement>(".value")!;
    expect(el.style.fontSize).not.toBe("");
    expect(lineWidth(el)).toBeLessThanOrEqual(CARD);
    expect(sizeOf(el)).toBeLessThan(20);

    act(() => render(<Value text="$2.10" />, root));
    expect(el.style.fontSize).toBe("");
  });
});
