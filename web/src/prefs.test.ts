import { describe, expect, it } from "vitest";
import {
  KEYS,
  memoryStore,
  readDisplayPrefs,
  readNav,
  readProjectOrder,
  readProjectPrefs,
  readSavedLayouts,
  readSavedTabs,
  readShowArchived,
  readShowInternal,
  readTheme,
  writeNav,
} from "./prefs";

describe("navigation preference", () => {
  it.each([
    [undefined, { agent: "claude", dir: null, sidebarWidth: 280 }],
    ["not json", { agent: "claude", dir: null, sidebarWidth: 280 }],
    ['{"agent":"codex","dir":"-p","sidebarWidth":300}', { agent: "codex", dir: "-p", sidebarWidth: 300 }],
    ['{"agent":"opencode","dir":5,"sidebarWidth":10}', { agent: "claude", dir: null, sidebarWidth: 190 }],
    ['{"agent":"claude","sidebarWidth":9999}', { agent: "claude", dir: null, sidebarWidth: 420 }],
    ['{"sidebarWidth":"wide"}', { agent: "claude", dir: null, sidebarWidth: 280 }],
    ["[1,2]", { agent: "claude", dir: null, sidebarWidth: 280 }],
  ])("%j reads as %j", (raw, want) => {
    const s = memoryStore(raw === undefined ? {} : { [KEYS.nav]: raw });
    expect(readNav(s)).toEqual(want);
  });

  it("clamps the width on write", () => {
    const s = memoryStore();
    writeNav(s, { agent: "codex", dir: "x", sidebarWidth: 12 });
    expect(JSON.parse(s.getItem(KEYS.nav)!)).toEqual({ agent: "codex", dir: "x", sidebarWidth: 190 });
  });
});

describe("project preferences", () => {
  it("keeps only known marks of selectable agents", () => {
    const s = memoryStore({
      [KEYS.projectPrefs]: JSON.stringify({
        claude: { a: "pinned", b: "sunk", c: "starred" },
        codex: { d: "sunk" },
        pi: { e: "pinned" },
      }),
      [KEYS.projectOrder]: JSON.stringify({ claude: ["b", "a", "b", 3], codex: "x" }),
    });
    expect(readProjectPrefs(s)).toEqual({ claude: { a: "pinned", b: "sunk" }, codex: { d: "sunk" } });
    expect(readProjectOrder(s)).toEqual({ claude: ["b", "a"], codex: [] });
  });
});

describe("codex listing flags", () => {
  it.each([
    [{}, false, true],
    [{ [KEYS.codexShowInternal]: "1", [KEYS.codexShowArchived]: "0" }, true, false],
    [{ [KEYS.codexShowInternal]: "true", [KEYS.codexShowArchived]: "false" }, false, true],
  ])("%j", (init, internal, archived) => {
    const s = memoryStore(init as Record<string, string>);
    expect(readShowInternal(s)).toBe(internal);
    expect(readShowArchived(s)).toBe(archived);
  });
});

describe("theme and display", () => {
  it.each([
    ["dark", "dark"],
    ["dracula", "dracula"],
    ["codex", "codex"],
    ["Dark", "system"],
    ["solarized", "system"],
  ])("theme %s -> %s", (raw, want) => {
    expect(readTheme(memoryStore({ [KEYS.theme]: raw }))).toBe(want);
  });
  it("display preferences default on bad values", () => {
    const s = memoryStore({
      [KEYS.showThinking]: "false",
      [KEYS.showToolCalls]: '"no"',
      [KEYS.fontScale]: "7",
      [KEYS.chatSpacing]: '"compact"',
    });
    expect(readDisplayPrefs(s)).toEqual({
      showThinking: false,
      showToolCalls: true,
      fontScale: 1.6,
      spacing: "compact",
    });
    expect(readDisplayPrefs(memoryStore())).toEqual({
      showThinking: true,
      showToolCalls: true,
      fontScale: 1,
      spacing: "normal",
    });
  });
});

describe("saved tabs and layouts", () => {
  it("drops malformed and duplicate tabs", () => {
    const s = memoryStore({
      [KEYS.savedViewTabs]: JSON.stringify([
        { agent: "claude", project: "p", path: "/a.jsonl", title: "A" },
        { agent: "claude", project: "p", path: "/a.jsonl", title: "dup" },
        { agent: "grok", project: "p", path: "/b.jsonl" },
        { agent: "codex", project: "q", path: "" },
        { agent: "codex", project: "q", path: "/c.jsonl" },
      ]),
    });
    expect(readSavedTabs(s)).toEqual([
      { agent: "claude", project: "p", path: "/a.jsonl", title: "A" },
      { agent: "codex", project: "q", path: "/c.jsonl", title: "" },
    ]);
  });
  it("repairs active tab and pane indices", () => {
    const s = memoryStore({
      [KEYS.savedLayouts]: JSON.stringify({
        ok: {
          panes: [
            { tabs: ["/a", "/b"], active: "/zz" },
            { tabs: [], active: null },
          ],
          activePane: 7,
        },
        bad: { panes: [] },
        worse: "x",
      }),
    });
    expect(readSavedLayouts(s)).toEqual({
      ok: {
        panes: [
          { tabs: ["/a", "/b"], active: "/a" },
          { tabs: [], active: null },
        ],
        activePane: 1,
      },
    });
  });
});
