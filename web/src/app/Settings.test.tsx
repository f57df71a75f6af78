// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, it } from "vitest";
import { memoryStore, readDisplayPrefs } from "../prefs";
import { Settings } from "./Settings";

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  document.head.innerHTML = "";
});

it("keeps one width on every tab", async () => {
  // The popover's rules come from both style sheets that style it.
  for (const sheet of ["./app.css", "../review/review.css"]) {
    const style = document.createElement("style");
    style.textContent = readFileSync(new URL(sheet, import.meta.url), "utf8");
    document.head.appendChild(style);
  }
  root = document.createElement("div");
  document.body.appendChild(root);
  const call = async () => ({ baseUrl: "", modelId: "", hasKey: false, version: 0 });
  await act(async () => {
    render(
      h(Settings, {
        lang: "en",
        theme: "light",
        prefs: readDisplayPrefs(memoryStore()),
        showInternal: false,
        showArchived: true,
        onLang: () => {},
        onTheme: () => {},
        onPrefs: () => {},
        onCodexFlags: () => {},
        onClose: () => {},
        call,
        tab: "display",
        onTab: () => {},
      }),
      root,
    );
  });
  const box = root.querySelector<HTMLElement>(".settings")!;
  const widths = [];
  for (const tab of ["display", "reviewModel", "display"]) {
    await act(async () => root.querySelector<HTMLElement>(".settings-tab-" + tab)!.click());
    widths.push(getComputedStyle(box).width);
  }
  expect(widths[0]).toMatch(/px$/);
  expect(new Set(widths).size).toBe(1);
});
