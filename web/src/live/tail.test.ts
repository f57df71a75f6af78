import { describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import type { Msg, SessionMeta } from "../model";
import { KEYS, memoryStore } from "../prefs";
import { ReaderStore } from "../reader/store";
import { LiveTail } from "./tail";

const meta = (path: string): SessionMeta => ({
  id: path,
  fileName: path,
  path,
  title: path,
  cwd: null,
  created: null,
  modified: 1,
  size: 1,
  messageCount: 1,
  codexInternal: false,
  codexArchived: false,
});
const msgs = (n: number, from = 0): Msg[] =>
  Array.from({ length: n }, (_, i) => ({
    msgId: "m" + (from + i),
    uuid: null,
    role: "user",
    timestamp: null,
    model: null,
    sidechain: false,
    blocks: [],
  }));
const digest = (n: number) => Array(32).fill(n);
const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

/** A backend whose watch calls wait until the test lets them answer. */
function backend() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let count = 3;
  let dig = 7;
  const held: (() => void)[] = [];
  let hold = false;
  let failWatch: string | null = null;
  // The backend's one watch: its number and session; another session gets the next number.
  let watching: { n: number; path: unknown } | null = null;
  let lastNumber = 0;
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (command === "list_projects")
      return [{ dirName: "p", displayPath: "/p", sessionCount: 2, lastModified: 1, exists: true, bookmarked: false }];
    if (command === "list_sessions") return { total: 2, sessions: [meta("/p/a.jsonl"), meta("/p/b.jsonl")] };
    if (command === "read_session")
      return { schemaVersion: 1, agent: args.agent, path: args.path, messages: msgs(count), watchDigest: digest(dig) };
    if (command === "session_usage" || command === "session_last_prompt") return null;
    calls.push({ command, args });
    if (hold) await new Promise<void>((r) => held.push(r));
    if (command === "watch_session" && failWatch) throw failWatch;
    if (command === "watch_session") {
      const now = watching && watching.path === args.path ? watching : { n: ++lastNumber, path: args.path };
      watching = now;
      return { watch: now.n };
    }
    return null;
  });
  return {
    calls,
    call: makeGate(invoke).call,
    set session(v: { count: number; dig: number }) {
      count = v.count;
      dig = v.dig;
    },
    hold(on: boolean) {
      hold = on;
      if (!on) held.splice(0).forEach((r) => r());
    },
    releaseOne() {
      held.shift()?.();
    },
    failWatch(text: string | null) {
      failWatch = text;
    },
    /** Another page watches `path`; answers the number of the watch that ended. */
    otherPageWatches(path: string): number | undefined {
      const ended = watching?.n;
      watching = { n: ++lastNumber, path };
      return ended;
    },
  };
}

async function setup() {
  const be = backend();
  const store = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
  await store.loadProjects();
  const handlers = new Map<string, (p: unknown) => void>();
  const tail = new LiveTail(store, be.call, (event, handler) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  });
  tail.start();
  await flush();
  /** Another page's watch ended the watch numbered `n`. */
  const unwatched = (n: number) => handlers.get("session:unwatched")?.({ watch: n });
  return { be, store, unwatched };
}

describe("live tail", () => {
  it("stops no watch while it showed none, then follows the opened one with what it holds", async () => {
    const { be, store } = await setup();
    // Another tab may be following its own session.
    expect(be.calls).toEqual([]);
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(be.calls).toEqual([
      {
        command: "watch_session",
        args: { agent: "claude", path: "/p/a.jsonl", knownCount: 3, knownDigest: digest(7) },
      },
    ]);
  });

  it("sends one call at a time and lets the newest wish replace a waiting one", async () => {
    const { be, store } = await setup();
    be.hold(true);
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(be.calls.map((c) => c.args.path)).toEqual(["/p/a.jsonl"]);
    store.openSession(meta("/p/b.jsonl"));
    await flush();
    store.focusTab(0, "claude:/p/a.jsonl");
    store.focusTab(0, "claude:/p/b.jsonl");
    await flush();
    // Still waiting for the first answer: nothing else went out.
    expect(be.calls).toHaveLength(1);
    be.hold(false);
    await flush();
    expect(be.calls.slice(1)).toEqual([
      {
        command: "watch_session",
        args: { agent: "claude", path: "/p/b.jsonl", knownCount: 3, knownDigest: digest(7) },
      },
    ]);
  });

  it("renews after a re-read that changed the tab, not after an append it applied", async () => {
    const { be, store } = await setup();
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    const before = be.calls.length;
    store.onAppend({
      path: "/p/a.jsonl",
      startIndex: 3,
      previousWatchDigest: digest(7),
      watchDigest: digest(8),
      messages: msgs(1, 3),
    });
    await flush();
    expect(be.calls).toHaveLength(before);

    be.session = { count: 2, dig: 9 };
    store.onReset({ path: "/p/a.jsonl" });
    await flush();
    expect(be.calls.slice(before)).toEqual([
      {
        command: "watch_session",
        args: { agent: "claude", path: "/p/a.jsonl", knownCount: 2, knownDigest: digest(9) },
      },
    ]);
  });

  it("stops following a vanished session until it is opened again", async () => {
    const { be, store } = await setup();
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    store.onGone({ path: "/p/a.jsonl" });
    await flush();
    const tab = store.tabs.get("claude:/p/a.jsonl")!;
    expect(tab.messages).toHaveLength(3);
    expect(be.calls.at(-1)).toEqual({ command: "unwatch_session", args: { watch: 1 } });
    const after = be.calls.length;
    store.focusTab(0, "claude:/p/a.jsonl");
    await flush();
    expect(be.calls).toHaveLength(after);

    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(be.calls.at(-1)?.command).toBe("watch_session");
  });

  it("shows a watch failure only while that tab is still followed", async () => {
    const { be, store } = await setup();
    be.failWatch("File does not exist: /p/a.jsonl");
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(store.tabs.get("claude:/p/a.jsonl")!.error).toBe("File does not exist: /p/a.jsonl");
    const calls = be.calls.length;
    await flush();
    expect(be.calls).toHaveLength(calls); // not retried on its own

    be.hold(true);
    store.openSession(meta("/p/b.jsonl"));
    await flush();
    store.focusTab(0, "claude:/p/a.jsonl");
    be.failWatch("watch failed: late");
    be.releaseOne();
    await flush();
    be.hold(false);
    await flush();
    expect(store.tabs.get("claude:/p/b.jsonl")!.error).toBeNull();
  });

  it("says when another page took its watch, and follows again on request", async () => {
    const { be, store, unwatched } = await setup();
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    const tab = store.tabs.get("claude:/p/a.jsonl")!;
    unwatched(be.otherPageWatches("/q/other.jsonl")!);
    await flush();
    expect(tab.unfollowed).toBe(true);
    expect(be.calls).toHaveLength(1); // the watch is not taken back on its own

    be.session = { count: 5, dig: 9 };
    store.followAgain(tab.id);
    await flush();
    expect(tab.unfollowed).toBe(false);
    expect(tab.messages).toHaveLength(5);
    expect(be.calls.slice(1).map((c) => c.command)).toEqual(["watch_session", "watch_session"]);
    expect(be.calls.at(-1)!.args).toMatchObject({ path: "/p/a.jsonl", knownCount: 5 });
    // An end announced for an older watch concerns this page no more.
    unwatched(1);
    expect(tab.unfollowed).toBe(false);
  });

  it("tells its own change of watch from another page's, whichever arrives first", async () => {
    const { be, store, unwatched } = await setup();
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    be.hold(true);
    store.openSession(meta("/p/b.jsonl"));
    await flush();
    // This page's own move from a to b ends watch 1 before b's answer arrives.
    unwatched(1);
    be.hold(false);
    await flush();
    const a = store.tabs.get("claude:/p/a.jsonl")!;
    const b = store.tabs.get("claude:/p/b.jsonl")!;
    expect([a.unfollowed, b.unfollowed]).toEqual([false, false]);

    // Another page takes the watch of a's session meanwhile: b's answer (2) is out of date on arrival.
    be.hold(true);
    store.focusTab(0, a.id);
    await flush();
    unwatched(3);
    be.hold(false);
    await flush();
    expect(a.unfollowed).toBe(true);

    // Showing another tab and coming back follows it again.
    store.focusTab(0, b.id);
    await flush();
    store.focusTab(0, a.id);
    await flush();
    expect(a.unfollowed).toBe(false);
  });
});
