// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import type { SessionMeta } from "../model";
import { KEYS, memoryStore } from "../prefs";
import { Sidebar } from "./Sidebar";
import { ReaderStore } from "./store";

const TOTAL = 1200;
const meta = (i: number): SessionMeta => ({
  id: "s" + i,
  fileName: `s${i}.jsonl`,
  path: `/p/s${i}.jsonl`,
  title: "session " + i,
  cwd: null,
  created: null,
  modified: 1,
  size: 1,
  messageCount: 1,
  codexInternal: false,
  codexArchived: false,
});

const root = document.createElement("div");
document.body.appendChild(root);
afterEach(() => render(null, root));

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });

describe("the sidebar's sessions", () => {
  it("draws only the rows in sight of a long project, and asks for the next page as its end comes into sight", async () => {
    const pages: number[] = [];
    const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
      if (command === "list_projects")
        return [{ dirName: "p", displayPath: "/p", sessionCount: TOTAL, lastModified: 1, exists: true }];
      if (command === "list_sessions") {
        const offset = Number(args.offset ?? 0);
        pages.push(offset);
        const n = Math.min(Number(args.limit ?? 50), TOTAL - offset);
        return { total: TOTAL, sessions: Array.from({ length: n }, (_, k) => meta(offset + k)) };
      }
      return null;
    });
    const store = new ReaderStore(
      makeGate(invoke).call,
      memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }),
    );
    await store.loadProjects();
    const draw = () => act(() => render(h(Sidebar, { store, readOnly: () => {} }), root));
    store.subscribe(() => void draw());
    draw();
    await settle();
    draw();
    await settle();
    const loaded = store.paging.sessions.length;
    expect(loaded).toBeGreaterThan(0);
    // Its counts are written as the page's language writes them.
    expect(root.querySelector("h3.section .muted")?.textContent).toContain(`${loaded} of 1,200`);
    // jsdom lays nothing out: the list is a viewport of no height, so only the first
    // rows and those ahead of them are drawn, whatever was loaded.
    const rows = () => [...root.querySelectorAll<HTMLElement>(".sessions li.session")];
    expect(rows().length).toBeLessThan(20);
    expect(rows()[0].dataset.path).toBe("/p/s0.jsonl");
    expect(loaded).toBeLessThan(TOTAL);

    // Scrolled to the end of what is loaded: the next page is asked for.
    const list = root.querySelector<HTMLElement>(".session-list")!;
    let at = 0;
    Object.defineProperty(list, "scrollTop", { get: () => at, set: (v: number) => (at = v) });
    at = 58 * loaded;
    await act(async () => {
      list.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    });
    await settle();
    draw();
    await settle();
    expect(pages).toContain(loaded);
    expect(store.paging.sessions.length).toBeGreaterThan(loaded);
    expect(rows().some((r) => r.dataset.path === `/p/s${loaded - 1}.jsonl`)).toBe(true);
  });
});
