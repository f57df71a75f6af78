// @vitest-environment jsdom
import { h, render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { cutStart, useSharedKeep } from "./tail_cut";

// jsdom lays nothing out: the table keeps one width, the column of paths has `room` px
// (the columns beside it take the rest), and every character is 7 px wide.
let room = 140;
const observers: ResizeObserver[] = [];
const callbacks = new Map<ResizeObserver, ResizeObserverCallback>();
const saved = { ro: globalThis.ResizeObserver, ctx: HTMLCanvasElement.prototype.getContext };
beforeAll(() => {
  globalThis.ResizeObserver = class {
    constructor(cb: ResizeObserverCallback) {
      observers.push(this as unknown as ResizeObserver);
      callbacks.set(this as unknown as ResizeObserver, cb);
    }
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  HTMLCanvasElement.prototype.getContext = (() => ({
    font: "",
    measureText: (t: string) => ({ width: Array.from(t).length * 7 }),
  })) as unknown as typeof HTMLCanvasElement.prototype.getContext;
  Object.defineProperty(HTMLElement.prototype, "clientWidth", {
    configurable: true,
    get() {
      return (this as HTMLElement).dataset.cutPath !== undefined ? room : 600;
    },
  });
});
afterAll(() => {
  globalThis.ResizeObserver = saved.ro;
  HTMLCanvasElement.prototype.getContext = saved.ctx;
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
});

function Paths(props: { paths: string[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const keep = useSharedKeep(ref, props.paths.join("\u0000"));
  return (
    <div ref={ref}>
      {props.paths.map((p) => (
        <span key={p} data-cut-path={p}>
          {cutStart(p, keep)}
        </span>
      ))}
    </div>
  );
}

describe("paths cut alike in a column", () => {
  it("are cut again when their column's room changes though the table's width does not", () => {
    const root = document.createElement("div");
    document.body.append(root);
    const paths = ["/home/dev/work/projects/alpha-service", "/home/dev/work/projects/beta-service"];
    act(() => render(h(Paths, { paths }), root));
    const shown = () => [...root.querySelectorAll("span")].map((s) => s.textContent);
    expect(shown()[0]).toBe(cutStart(paths[0], 18));
    // The page's language changed: the figures' columns beside the paths grew narrower.
    room = 600;
    act(() => {
      for (const ro of observers) callbacks.get(ro)!([], ro);
    });
    expect(shown()).toEqual(paths);
    render(null, root);
    root.remove();
  });
});
