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
  };
}

async function setup() {
  const be = backend();
  const store = new ReaderStore(be.call, memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }));
  await store.loadProjects();
  const tail = new LiveTail(store, be.call);
  tail.start();
  await flush();
  return { be, store };
}

describe("live tail", () => {
  it("stops watching while no session is shown, then follows the opened one with what it holds", async () => {
    const { be, store } = await setup();
    expect(be.calls).toEqual([{ command: "unwatch_session", args: {} }]);
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(be.calls[1]).toEqual({
      command: "watch_session",
      args: { agent: "claude", path: "/p/a.jsonl", knownCount: 3, knownDigest: digest(7) },
    });
    expect(be.calls).toHaveLength(2);
  });

  it("sends one call at a time and lets the newest wish replace a waiting one", async () => {
    const { be, store } = await setup();
    be.hold(true);
    store.openSession(meta("/p/a.jsonl"));
    await flush();
    expect(be.calls.map((c) => c.args.path)).toEqual([undefined, "/p/a.jsonl"]);
    store.openSession(meta("/p/b.jsonl"));
    await flush();
    store.focusTab(0, "claude:/p/a.jsonl");
    store.focusTab(0, "claude:/p/b.jsonl");
    await flush();
    // Still waiting for the first answer: nothing else went out.
    expect(be.calls).toHaveLength(2);
    be.hold(false);
    await flush();
    expect(be.calls.slice(2)).toEqual([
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
    expect(be.calls.at(-1)).toEqual({ command: "unwatch_session", args: {} });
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
});
