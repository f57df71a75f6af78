// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, t, type Lang } from "../i18n";
import { unsaved } from "./unsaved";
import { UnsavedQuestion } from "./UnsavedQuestion";

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
  setLanguage("en");
});

const NAME = "/review src/app/checkout";

async function ask(lang: Lang) {
  setLanguage(lang);
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(UnsavedQuestion, {}), root));
  act(() => {
    unsaved.hold("question", {
      label: () => t("unsaved.work.reviewQuestion", { session: NAME }),
      name: () => NAME,
      itself: true,
      keeping: "kept",
    });
    unsaved.close(() => {});
  });
  return root.querySelector("h4")!;
}

describe("the question about a reviewer's question typed", () => {
  it.each([
    ["en", "Discard the question for the reviewer in “/review src/app/checkout”?", "“/review src/app/checkout”"],
    ["zh", "放弃“/review src/app/checkout”中向复核者提的问题？", "“/review src/app/checkout”"],
    ["zh-TW", "捨棄「/review src/app/checkout」中向複核者提的問題？", "「/review src/app/checkout」"],
    ["ja", "「/review src/app/checkout」のレビュー担当への質問を破棄しますか？", "「/review src/app/checkout」"],
  ] as const)(
    "offers to discard the question itself, its quoted name in one piece (%s)",
    async (lang, title, whole) => {
      const h4 = await ask(lang);
      expect(h4.textContent).toBe(title);
      const name = h4.querySelector<HTMLElement>(".whole-name")!;
      expect(name.textContent).toBe(whole);
      expect(name.title).toBe(NAME);
    },
  );

  it("keeps the name whole in the list when it is one of several works", async () => {
    await ask("en");
    act(() => {
      unsaved.hold("skill", { label: () => "SKILL.md", keeping: "kept" });
      unsaved.close(() => {});
    });
    const items = [...root.querySelectorAll("li")];
    expect(items.map((li) => li.querySelector(".whole-name")?.textContent ?? null)).toEqual([
      "“/review src/app/checkout”",
      null,
    ]);
    expect(root.querySelector("h4")!.textContent).toBe("Discard unsaved changes in 2 places?");
  });
});
