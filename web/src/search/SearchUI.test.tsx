// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReaderStore } from "../reader/store";
import { unsaved } from "../app/unsaved";
import { DIALOG_DELAY_MS } from "./controller";
import { GlobalSearchDialog } from "./SearchUI";

const hit = {
  projectKey: "-w",
  projectDisplay: "/w",
  session: { id: "s1", fileName: "s1.jsonl", path: "/h/s1.jsonl", title: "Found" },
  matchedField: "title",
  snippet: "Found",
  matchMsgIndex: null,
  matchMsgUuid: null,
};

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
  sessionStorage.clear();
});

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => root.querySelector<T>(sel);
const searched = () => act(async () => void (await new Promise((r) => setTimeout(r, DIALOG_DELAY_MS + 50))));

describe("the global search dialog", () => {
  it("shows the query and scope it had when opened again, and searches them; an opened hit's query goes to the recent ones", async () => {
    const call = vi.fn(async (command: string) => (command === "search_sessions" ? [hit] : undefined));
    const store = {
      call,
      agent: "claude",
      project: "-w",
      selectProject: vi.fn(),
      openSession: vi.fn(),
    } as unknown as ReaderStore;
    const open = () => act(() => render(h(GlobalSearchDialog, { store, onClose: () => render(null, root) }), root));
    root = document.createElement("div");
    document.body.append(root);
    await open();
    await act(async () => {
      const input = $<HTMLInputElement>(".search-dialog input[type=search]")!;
      input.value = "hello";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const scope = $<HTMLSelectElement>(".search-dialog select")!;
      scope.value = "id";
      scope.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(async () => $(".search-dialog .search-head button")!.click());
    expect($(".search-dialog")).toBeNull();

    await open();
    expect($<HTMLInputElement>(".search-dialog input[type=search]")!.value).toBe("hello");
    expect($<HTMLSelectElement>(".search-dialog select")!.value).toBe("id");
    await searched();
    expect(call.mock.calls.at(-1)).toEqual([
      "search_sessions",
      expect.objectContaining({ agent: "claude", query: "hello", scope: "id" }),
    ]);
    // A search is not work to save: nothing holds the page's end.
    expect(unsaved.any).toBe(false);

    await act(async () => $(".search-dialog .search-hit button")!.click());
    expect(store.openSession).toHaveBeenCalledOnce();
    await open();
    expect($<HTMLInputElement>(".search-dialog input[type=search]")!.value).toBe("");
    expect($<HTMLSelectElement>(".search-dialog select")!.value).toBe("id");
    expect([...root.querySelectorAll(".search-recent .chip")].map((c) => c.textContent)).toEqual(["hello"]);
  });
});
