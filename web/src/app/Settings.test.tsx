// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, expect, it } from "vitest";
import { memoryStore, readDisplayPrefs } from "../prefs";
import { adoptStyleSheets } from "../testing/style_sheets";
import { Settings } from "./Settings";

let root: HTMLElement;
let dropStyles = () => {};
afterEach(() => {
  render(null, root);
  root.remove();
  dropStyles();
});

it("keeps one width on every tab", async () => {
  // The popover's rules come from both style sheets that style it.
  dropStyles = await adoptStyleSheets("src/app/app.css", "src/review/review.css");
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
