import { describe, expect, it, vi } from "vitest";
import { MISSED_EVENT } from "../bridge";
import { makeGate } from "../gate";
import type { Msg, SessionMeta } from "../model";
import { KEYS, memoryStore } from "../prefs";
import { ReaderStore } from "./store";

const meta = (path: string, title = path): SessionMeta => ({
  id: path,
  fileName: path,
  path,
  title,
  cwd: null,
  created: null,
  modified: 1,
  size: 1,
  messageCount: 1,
  codexInternal: false,
  codexArchived: false,
});
const msgs = (n: number): Msg[] =>
  Array.from({ length: n }, (_, i) => ({
    msgId: "m" + i,
    uuid: null,
    role: "user",
    timestamp: null,
    model: null,
    sidechain: false,
    blocks: [],
  }));

/** A fake backend whose answers the test controls, behind the real gate. */
function backend() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    list_projects: () => [
      { dirName: "p", displayPath: "/p", sessionCount: 2, lastModified: 1, exists: true, bookmarked: false },
    ],
    list_sessions: () => ({ total: 2, sessions: [meta("/p/a.jsonl"), meta("/p/b.jsonl")] }),
    read_session: (a) => ({
      schemaVersion: 1,
      agent: a.agent,
      path: a.path,
      messages: msgs(3),
      watchDigest: Array(32).fill(7),
    }),
    session_usage: () => ({ total: 5 }),
    session_last_prompt: () => null,
  };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    const h = handlers[command];
    if (!h) throw `Command ${command} not found`;
    return h(args);
  });
  return { calls, handlers, call: makeGate(invoke).call };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("reader store", () => {
  it("lists projects with both Codex flags and forgets a project that is gone", async () => {
    const be = backend();
    const kv = memoryStore({
      [KEYS.nav]: JSON.stringify({ agent: "codex", dir: "gone", sidebarWidth: 250 }),
      [KEYS.codexShowInternal]: "1",
    });
    const s = new ReaderStore(be.call, kv);
    await s.loadProjects();
    expect(be.calls[0]).toEqual({
      command: "list_projects",
      args: { agent: "codex", includeCodexInternal: true, includeCodexArchived: true },
    });
    expect(s.project).toBeNull();
    expect(JSON.parse(kv.getItem(KEYS.nav)!).dir).toBeNull();
  });

  it("opens a remembered project's sessions and restores its saved tabs", async () => {
    const be = backend();
    const kv = memoryStore({
      [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }),
      [KEYS.savedViewTabs]: JSON.stringify([{ agent: "claude", project: "p", path: "/p/a.jsonl", title: "A" }]),
      [KEYS.savedLayouts]: JSON.stringify({
        "claude:p": { panes: [{ tabs: ["/p/a.jsonl"], active: "/p/a.jsonl" }], activePane: 0 },
      }),
    });
    const s = new ReaderStore(be.call, kv);
    await s.loadProjects();
    await flush();
    expect(be.calls.map((c) => c.command)).toEqual(["list_projects", "list_sessions", "read_session"]);
    expect(be.calls[1].args).toMatchObject({ agent: "claude", projectKey: "p", offset: 0, limit: 50 });
    expect(be.calls[2].args).toEqual({ agent: "claude", path: "/p/a.jsonl" });
    expect(s.tabs.get("claude:/p/a.jsonl")!.messages).toHaveLength(3);
  });

  it("shows a read failure in the error line and clears it when a later read succeeds", async () => {
    const be = backend();
    const s = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
    await s.loadProjects();
    be.handlers.read_session = () => {
      throw "Cannot read session: gone";
    };
    s.openSession(meta("/p/a.jsonl"));
    await flush();
    const tab = s.tabs.get("claude:/p/a.jsonl")!;
    expect(tab.error).toBe("Cannot read session: gone");
    be.handlers.read_session = (a) => ({ schemaVersion: 2, agent: a.agent, path: a.path, messages: [] });
    s.reloadTab(tab.id);
    await flush();
    expect(tab.error).toBe("Unsupported session transcript version or source");
    be.handlers.read_session = (a) => ({ schemaVersion: 1, agent: "codex", path: a.path, messages: [] });
    s.reloadTab(tab.id);
    await flush();
    expect(tab.error).toBe("Unsupported session transcript version or source");
    be.handlers.read_session = (a) => ({
      schemaVersion: 1,
      agent: a.agent,
      path: a.path,
      messages: msgs(1),
      watchDigest: Array(32).fill(1),
    });
    s.reloadTab(tab.id);
    await flush();
    expect(tab.error).toBeNull();
    expect(tab.messages).toHaveLength(1);
  });

  it("keeps the messages when a re-read brings the same count and digest", async () => {
    const be = backend();
    const s = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
    await s.loadProjects();
    s.openSession(meta("/p/a.jsonl"));
    await flush();
    const tab = s.tabs.get("claude:/p/a.jsonl")!;
    const first = tab.messages;
    s.reloadTab(tab.id);
    await flush();
    expect(tab.messages).toBe(first);
    be.handlers.read_session = (a) => ({
      schemaVersion: 1,
      agent: a.agent,
      path: a.path,
      messages: msgs(3),
      watchDigest: Array(32).fill(8),
    });
    s.reloadTab(tab.id);
    await flush();
    expect(tab.messages).not.toBe(first);
    expect(tab.digest).toEqual(Array(32).fill(8));
  });

  it("trims hidden tabs after 10 minutes and reads them again when shown", async () => {
    const be = backend();
    let now = 1_000_000;
    const s = new ReaderStore(
      be.call,
      memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }),
      () => now,
    );
    await s.loadProjects();
    s.openSession(meta("/p/a.jsonl"));
    s.openSession(meta("/p/b.jsonl"));
    await flush();
    const a = s.tabs.get("claude:/p/a.jsonl")!;
    expect(a.messages).not.toBeNull();
    now += 9 * 60_000;
    s.trim();
    expect(a.messages).not.toBeNull();
    now += 60_000;
    s.trim();
    expect(a.messages).toBeNull();
    expect(a.digest).toBeNull();
    expect(s.tabs.get("claude:/p/b.jsonl")!.messages).not.toBeNull(); // shown
    const reads = be.calls.filter((c) => c.command === "read_session").length;
    s.focusTab(0, a.id);
    await flush();
    expect(be.calls.filter((c) => c.command === "read_session").length).toBe(reads + 1);
    expect(a.messages).toHaveLength(3);
  });

  it("refreshes the open project's first page in place, keeping the project and its tabs", async () => {
    const be = backend();
    const s = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
    await s.loadProjects();
    await flush();
    s.openSession(meta("/p/a.jsonl"));
    await flush();
    const listed = s.paging.sessions;
    // b changed outside the app: it moves to the top with its new figures, and a new session appeared.
    let answer!: (page: unknown) => void;
    be.handlers.list_sessions = () => new Promise((r) => (answer = r));
    const refreshed = s.loadProjects();
    await refreshed;
    expect(be.calls.at(-1)).toMatchObject({
      command: "list_sessions",
      args: { projectKey: "p", offset: 0, limit: 50 },
    });
    // The rows on screen stay until the new page is there.
    expect(s.paging.sessions).toBe(listed);
    answer({
      total: 3,
      sessions: [{ ...meta("/p/b.jsonl"), modified: 9, messageCount: 7 }, meta("/p/c.jsonl"), meta("/p/a.jsonl")],
    });
    await flush();
    expect(s.paging.sessions.map((m) => [m.path, m.messageCount])).toEqual([
      ["/p/b.jsonl", 7],
      ["/p/c.jsonl", 1],
      ["/p/a.jsonl", 1],
    ]);
    expect(s.paging.total).toBe(3);
    expect(s.project).toBe("p");
    expect(s.currentLayout().panes[0].active).toBe("claude:/p/a.jsonl");
  });

  it("clears the session list of a project that is gone after a refresh", async () => {
    const be = backend();
    const s = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
    await s.loadProjects();
    await flush();
    be.handlers.list_projects = () => [];
    await s.loadProjects();
    expect(s.project).toBeNull();
    expect(s.paging.sessions).toEqual([]);
  });

  it("asks for usage once per path and the last prompt again when the row's revision changes", async () => {
    const be = backend();
    const s = new ReaderStore(be.call, memoryStore());
    const m = meta("/p/a.jsonl");
    s.rowVisible(m);
    s.rowVisible(m);
    s.rowVisible({ ...m, size: 2 });
    await flush();
    const names = be.calls.map((c) => c.command);
    expect(names.filter((n) => n === "session_usage")).toHaveLength(1);
    expect(names.filter((n) => n === "session_last_prompt")).toHaveLength(2);
  });
});

describe("session change events", () => {
  async function opened() {
    const be = backend();
    const handlers = new Map<string, (p: unknown) => void>();
    const s = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
    s.listenSessionEvents((event, h) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    });
    await s.loadProjects();
    s.openSession(meta("/p/a.jsonl"));
    await flush();
    const tab = s.tabs.get("claude:/p/a.jsonl")!;
    const reads = () => be.calls.filter((c) => c.command === "read_session").length;
    return { be, s, tab, emit: (e: string, p: unknown) => handlers.get(e)!(p), reads };
  }

  it("appends messages that continue what the tab holds", async () => {
    const { tab, emit, reads } = await opened();
    const before = reads();
    emit("session:append", {
      path: "/p/a.jsonl",
      startIndex: 3,
      previousWatchDigest: Array(32).fill(7),
      watchDigest: Array(32).fill(9),
      messages: msgs(2),
    });
    expect(tab.messages).toHaveLength(5);
    expect(tab.digest).toEqual(Array(32).fill(9));
    expect(reads()).toBe(before);
  });

  it.each([
    ["a wrong start index", { startIndex: 2, previousWatchDigest: Array(32).fill(7) }],
    ["another previous digest", { startIndex: 3, previousWatchDigest: Array(32).fill(6) }],
    ["no previous digest", { startIndex: 3, previousWatchDigest: null }],
  ])("reads the whole session again on %s", async (_, part) => {
    const { tab, emit, reads } = await opened();
    const before = reads();
    emit("session:append", { path: "/p/a.jsonl", watchDigest: Array(32).fill(9), messages: msgs(2), ...part });
    expect(reads()).toBe(before + 1);
    await flush();
    expect(tab.messages).toHaveLength(3);
    expect(tab.digest).toEqual(Array(32).fill(7));
  });

  it("reads every shown session again when the event stream lost messages", async () => {
    const { s, tab, emit, reads } = await opened();
    s.openSession(meta("/p/b.jsonl"));
    await flush();
    const before = reads();
    emit(MISSED_EVENT, null);
    expect(reads()).toBe(before + 2);
    await flush();
    expect(tab.messages).toHaveLength(3);
  });

  it("refreshes the grown session's row figures once the appends settle", async () => {
    const { be, s, emit } = await opened();
    s.rowRefreshMs = 5;
    be.handlers.list_sessions = () => ({
      total: 2,
      sessions: [{ ...meta("/p/a.jsonl"), messageCount: 37, modified: 2, size: 9 }, meta("/p/b.jsonl")],
    });
    be.handlers.session_usage = () => ({ total: 40_000 });
    const count = (c: string) => be.calls.filter((x) => x.command === c).length;
    const [lists, usages] = [count("list_sessions"), count("session_usage")];
    for (let i = 0; i < 3; i++) {
      emit("session:append", {
        path: "/p/a.jsonl",
        startIndex: 3 + i,
        previousWatchDigest: Array(32).fill(i === 0 ? 7 : 9),
        watchDigest: Array(32).fill(9),
        messages: msgs(1),
      });
    }
    emit("session:append", { path: "/elsewhere/x.jsonl", startIndex: 0, messages: [] });
    await new Promise((r) => setTimeout(r, 30));
    expect(count("list_sessions")).toBe(lists + 1);
    expect(count("session_usage")).toBe(usages + 1);
    expect(be.calls.filter((x) => x.command === "session_usage").at(-1)!.args.path).toBe("/p/a.jsonl");
    const rows = s.paging.sessions;
    expect(rows.map((r) => [r.path, r.messageCount])).toEqual([
      ["/p/a.jsonl", 37],
      ["/p/b.jsonl", 1],
    ]);
    expect(s.rowInfoOf("/p/a.jsonl")?.usage?.total).toBe(40_000);
  });

  it("refreshes the row after every append, and a session shown in part without a whole usage pass", async () => {
    for (const shownInPart of [false, true]) {
      const { be, s, tab, emit } = await opened();
      s.rowRefreshMs = 5;
      if (shownInPart) tab.partial = true;
      let count = 1;
      be.handlers.list_sessions = () => ({
        total: 2,
        sessions: [{ ...meta("/p/a.jsonl"), messageCount: count, modified: count, size: count }, meta("/p/b.jsonl")],
      });
      let tokens = 0;
      be.handlers.session_usage = () => ({ total: tokens });
      const asked = (c: string) => be.calls.filter((x) => x.command === c && x.args.path !== "/p/b.jsonl").length;
      const usages = asked("session_usage");
      for (let i = 1; i <= 3; i++) {
        count = 3 + i;
        tokens = 100 * i;
        const held = tab.messages!.length;
        emit(
          "session:append",
          shownInPart
            ? {
                path: "/p/a.jsonl",
                startIndex: held,
                previousWatchDigest: tab.digest,
                watchDigest: tab.digest,
                messages: [],
                partial: true,
                grown: true,
              }
            : {
                path: "/p/a.jsonl",
                startIndex: held,
                previousWatchDigest: tab.digest,
                watchDigest: Array(32).fill(i),
                messages: msgs(1),
              },
        );
        await new Promise((r) => setTimeout(r, 30));
        expect(s.paging.sessions.find((r) => r.path === "/p/a.jsonl")?.messageCount).toBe(count);
        if (!shownInPart) expect(s.rowInfoOf("/p/a.jsonl")?.usage?.total).toBe(tokens);
      }
      // A session shown in part is not summed again as a whole for each growth it announces.
      expect(asked("session_usage") - usages).toBe(shownInPart ? 0 : 3);
      if (shownInPart) expect(tab.grown).toBe(true);
    }
  });

  it("reads a whole tab once however many growths are announced while it is read", async () => {
    const { be, tab, emit, reads } = await opened();
    let answer: (v: unknown) => void = () => {};
    const whole = be.handlers.read_session;
    be.handlers.read_session = (a) => new Promise((r) => (answer = () => r(whole(a))));
    const before = reads();
    const grown = { path: "/p/a.jsonl", startIndex: 9, messages: [], partial: true, grown: true };
    for (let i = 0; i < 3; i++) emit("session:append", grown);
    expect(reads()).toBe(before + 1);
    answer(null);
    await flush();
    expect(tab.loading).toBe(false);
  });

  it("keeps a row's newer figures when an earlier refresh answers last", async () => {
    const { be, s, emit } = await opened();
    s.rowRefreshMs = 5;
    const held: { usage: (u: unknown) => void; list: (l: unknown) => void }[] = [];
    let usage: (u: unknown) => void = () => {};
    be.handlers.session_usage = () => new Promise((r) => (usage = r));
    be.handlers.list_sessions = () =>
      new Promise((list) => {
        held.push({ usage, list });
      });
    for (let i = 0; i < 2; i++) {
      emit("session:reset", { path: "/p/a.jsonl" });
      await new Promise((r) => setTimeout(r, 30));
    }
    expect(held).toHaveLength(2);
    const answer = (n: number) => {
      held[n].usage({ total: n * 1000 });
      held[n].list({ total: 2, sessions: [{ ...meta("/p/a.jsonl"), messageCount: n * 10, modified: n + 2 }] });
    };
    answer(1);
    await flush();
    answer(0);
    await flush();
    expect(s.paging.sessions[0].messageCount).toBe(10);
    expect(s.rowInfoOf("/p/a.jsonl")?.usage?.total).toBe(1000);
  });

  it("drops a row refresh when the project changed meanwhile", async () => {
    const { be, s, emit } = await opened();
    s.rowRefreshMs = 5;
    emit("session:reset", { path: "/p/a.jsonl" });
    s.selectProject("q");
    const lists = be.calls.filter((x) => x.command === "list_sessions").length;
    await new Promise((r) => setTimeout(r, 30));
    expect(be.calls.filter((x) => x.command === "list_sessions").length).toBe(lists);
  });

  it("re-reads on reset, ignores other paths, and keeps content when the source is gone", async () => {
    const { s, tab, emit, reads } = await opened();
    const before = reads();
    emit("session:reset", { path: "/p/other.jsonl" });
    expect(reads()).toBe(before);
    emit("session:reset", { path: "/p/a.jsonl" });
    expect(reads()).toBe(before + 1);
    await flush();
    emit("session:gone", { path: "/p/a.jsonl" });
    expect(tab.messages).toHaveLength(3);
    expect(tab.gone).toBe(true);
    // The notice stays with the tab (drawn by its pane), not in a passing toast.
    expect(s.notice).toBeNull();
    // A read that finds the session again clears it.
    await s.readTab(tab);
    expect(tab.gone).toBe(false);
  });
});
