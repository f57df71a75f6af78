// @vitest-environment jsdom
import { h, render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { useDismiss } from "./dismiss";

function Popover(props: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);
  useDismiss(box, props.onClose, opener);
  return h("div", null, [
    h("button", { ref: opener, id: "opener" }),
    h("div", { ref: box, id: "box" }, h("input", { id: "inside" })),
    h("p", { id: "outside" }),
  ]);
}

describe("popover dismissal", () => {
  it.each<[string, (root: HTMLElement) => void, boolean]>([
    ["Escape", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })), true],
    ["another key", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })), false],
    [
      "a press outside",
      (r) => r.querySelector("#outside")!.dispatchEvent(new Event("pointerdown", { bubbles: true })),
      true,
    ],
    [
      "a press inside",
      (r) => r.querySelector("#inside")!.dispatchEvent(new Event("pointerdown", { bubbles: true })),
      false,
    ],
    [
      "a press on its opener",
      (r) => r.querySelector("#opener")!.dispatchEvent(new Event("pointerdown", { bubbles: true })),
      false,
    ],
  ])("%s closes it: %s", async (_, act_, closes) => {
    const onClose = vi.fn();
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => render(h(Popover, { onClose }), root));
    act_(root);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    await act(async () => render(null, root));
    // Once closed, it listens no more.
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    root.remove();
  });
});
