import { describe, expect, it } from "vitest";
import type { ProjectInfo, SessionMeta } from "../model";
import { PAGE_SIZE, SessionPaging } from "./paging";
import { moveProject, orderProjects } from "./projects";
import { tabsToTrim } from "./trim";

const meta = (i: number): SessionMeta => ({
  id: "s" + i,
  fileName: "s" + i + ".jsonl",
  path: "/h/s" + i + ".jsonl",
  title: "t" + i,
  cwd: null,
  created: null,
  modified: i,
  size: 1,
  messageCount: 1,
  codexInternal: false,
  codexArchived: false,
});
const page = (from: number, n: number, total: number) => ({
  total,
  sessions: Array.from({ length: n }, (_, k) => meta(from + k)),
});

describe("session paging", () => {
  it("pages 50 at a time until total, one request at a time", () => {
    const p = new SessionPaging();
    const r1 = p.reset("claude", "proj")!;
    expect(r1).toMatchObject({ offset: 0, limit: PAGE_SIZE });
    expect(p.next()).toBeNull(); // first page still in flight
    expect(p.accept(r1, page(0, 50, 120))).toBe(true);
    const r2 = p.next()!;
    expect(r2.offset).toBe(50);
    p.accept(r2, page(50, 50, 120));
    const r3 = p.next()!;
    expect(r3.offset).toBe(100);
    p.accept(r3, page(100, 20, 120));
    expect(p.sessions).toHaveLength(120);
    expect(p.complete).toBe(true);
    expect(p.next()).toBeNull();
  });

  it("drops answers that arrive after the project or agent changed", () => {
    const p = new SessionPaging();
    const old = p.reset("claude", "a")!;
    const cur = p.reset("codex", "a")!;
    expect(p.accept(old, page(0, 3, 3))).toBe(false);
    expect(p.fail(old, "boom")).toBe(false);
    expect(p.sessions).toHaveLength(0);
    expect(p.loading).toBe(true);
    expect(p.accept(cur, page(10, 2, 2))).toBe(true);
    expect(p.sessions.map((s) => s.id)).toEqual(["s10", "s11"]);
  });

  it("stops after an error until retried, and on an empty page short of total", () => {
    const p = new SessionPaging();
    const r = p.reset("claude", "a")!;
    p.fail(r, "Project is outside history root");
    expect(p.error).toBe("Project is outside history root");
    expect(p.next()).toBeNull();
    const again = p.retry()!;
    expect(again.offset).toBe(0);
    p.accept(again, page(0, 0, 40));
    expect(p.complete).toBe(true);
    expect(p.next()).toBeNull();
  });

  it("has nothing to load without a project", () => {
    const p = new SessionPaging();
    expect(p.reset("claude", null)).toBeNull();
    expect(p.next()).toBeNull();
  });
});

describe("memory trim", () => {
  const min = 60_000;
  it("keeps shown tabs and the 8 most recent hidden ones younger than 10 minutes", () => {
    const now = 100 * min;
    const tabs = [
      { id: "shown-old", loaded: true, shown: true, lastShown: 0 },
      { id: "unloaded", loaded: false, shown: false, lastShown: 0 },
      ...Array.from({ length: 10 }, (_, i) => ({ id: "h" + i, loaded: true, shown: false, lastShown: now - i * 1000 })),
      { id: "idle", loaded: true, shown: false, lastShown: now - 10 * min },
      { id: "almost", loaded: true, shown: false, lastShown: now - 10 * min + 1 },
    ];
    // h0..h7 are the 8 most recent; "almost" is 9th; h8, h9 and "idle" go too.
    expect(tabsToTrim(tabs, now).sort()).toEqual(["almost", "h8", "h9", "idle"].sort());
  });
  it("trims nothing when all hidden tabs are recent and few", () => {
    const now = 5 * min;
    expect(tabsToTrim([{ id: "a", loaded: true, shown: false, lastShown: now - min }], now)).toEqual([]);
  });
});

describe("project order", () => {
  const proj = (d: string, m: number): ProjectInfo => ({
    dirName: d,
    displayPath: "/" + d,
    sessionCount: 1,
    lastModified: m,
    exists: true,
    bookmarked: false,
  });
  const ps = [proj("a", 1), proj("b", 5), proj("c", 3), proj("d", 4)];
  it("puts pinned first and sunk last, honouring a saved order", () => {
    expect(orderProjects(ps, {}, []).map((p) => p.dirName)).toEqual(["b", "d", "c", "a"]);
    expect(orderProjects(ps, { a: "pinned", b: "sunk" }, []).map((p) => p.dirName)).toEqual(["a", "d", "c", "b"]);
    expect(orderProjects(ps, {}, ["c", "a"]).map((p) => p.dirName)).toEqual(["c", "a", "b", "d"]);
  });
  it("moves within a group only", () => {
    const marks = { a: "pinned" as const };
    const shown = orderProjects(ps, marks, []);
    expect(moveProject(shown, marks, "d", -1)).toEqual(["a", "d", "b", "c"]);
    expect(moveProject(shown, marks, "b", -1)).toEqual(["a", "b", "d", "c"]);
    expect(moveProject(shown, marks, "a", -1)).toEqual(["a", "b", "d", "c"]);
  });
});
