import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeGate } from "../gate";
import { DIALOG_DELAY_MS, SIDEBAR_DELAY_MS, SearchController, type SearchHit } from "./controller";
import { DIALOG_HITS, MAX_RECENT, RECENT_KEY, addRecent, groupHits, readRecent } from "./results";

const hit = (path: string, projectDisplay = "/p"): SearchHit => ({
  projectKey: projectDisplay,
  projectDisplay,
  session: {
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
  },
  matchedField: "text",
  snippet: "…",
  matchMsgIndex: 0,
  matchMsgUuid: null,
});

/** A backend whose search answers the test releases one by one, behind the real gate. */
function backend() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const pending: { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const gate = makeGate((command, args) => {
    calls.push({ command, args: args ?? {} });
    if (command === "cancel_search") return Promise.reject(new Error("ignored"));
    return new Promise((resolve, reject) => pending.push({ args: args ?? {}, resolve, reject }));
  });
  const commands = () => calls.map((c) => c.command);
  return { call: gate.call, calls, pending, commands };
}

describe("search controller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits for a pause in typing and searches the trimmed text", async () => {
    const b = backend();
    const c = new SearchController(b.call, SIDEBAR_DELAY_MS);
    const params = { agent: "claude" as const, scope: "keyword" as const, projectKey: "-work-alpha" };
    c.update("pa", params);
    vi.advanceTimersByTime(SIDEBAR_DELAY_MS - 1);
    c.update("  parser ", params);
    vi.advanceTimersByTime(SIDEBAR_DELAY_MS - 1);
    expect(b.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(b.calls).toHaveLength(1);
    const args = b.calls[0].args;
    expect(args).toMatchObject({ agent: "claude", query: "parser", scope: "keyword", projectKey: "-work-alpha" });
    expect(Number.isInteger(args.requestId) && (args.requestId as number) > 0).toBe(true);
    expect(c.state.running).toBe(true);
    b.pending[0].resolve([hit("/p/a.jsonl")]);
    await vi.runAllTimersAsync();
    expect(c.state).toMatchObject({ query: "parser", running: false, error: null });
    expect(c.state.hits?.map((h) => h.session.path)).toEqual(["/p/a.jsonl"]);
  });

  it("does not search one character and clears the results", async () => {
    const b = backend();
    const c = new SearchController(b.call, SIDEBAR_DELAY_MS);
    const params = { agent: "claude" as const, scope: "keyword" as const };
    c.update("ab", params);
    vi.advanceTimersByTime(SIDEBAR_DELAY_MS);
    b.pending[0].resolve([hit("/x")]);
    await vi.runAllTimersAsync();
    expect(c.state.hits).toHaveLength(1);
    c.update(" 漢 ", params);
    vi.advanceTimersByTime(1000);
    expect(b.commands()).toEqual(["search_sessions"]);
    expect(c.state).toEqual({ query: null, running: false, hits: null, error: null });
    // Two characters outside the BMP still count as two.
    c.update("😀😀", params);
    vi.advanceTimersByTime(SIDEBAR_DELAY_MS);
    expect(b.commands()).toEqual(["search_sessions", "search_sessions"]);
    expect("projectKey" in b.calls[1].args).toBe(false);
  });

  it("cancels its own running search before the next and drops superseded answers", async () => {
    const b = backend();
    const c = new SearchController(b.call, DIALOG_DELAY_MS);
    const params = { agent: "codex" as const, scope: "id" as const };
    c.update("first", params);
    vi.advanceTimersByTime(DIALOG_DELAY_MS);
    c.update("second", params);
    vi.advanceTimersByTime(DIALOG_DELAY_MS);
    expect(b.commands()).toEqual(["search_sessions", "cancel_search", "search_sessions"]);
    const [a, bb] = [b.calls[0].args.requestId as number, b.calls[2].args.requestId as number];
    expect(bb).toBeGreaterThan(a);
    b.pending[1].resolve([hit("/second")]);
    b.pending[0].resolve([hit("/first")]);
    await vi.runAllTimersAsync();
    expect(c.state.query).toBe("second");
    expect(c.state.hits?.map((h) => h.session.path)).toEqual(["/second"]);
    // Finished searches are not cancelled again.
    c.update("third", params);
    vi.advanceTimersByTime(DIALOG_DELAY_MS);
    expect(b.commands().filter((x) => x === "cancel_search")).toHaveLength(1);
  });

  it("cancels a running search when closed and ignores its answer", async () => {
    const b = backend();
    const c = new SearchController(b.call, DIALOG_DELAY_MS);
    c.update("query", { agent: "claude", scope: "keyword" });
    vi.advanceTimersByTime(DIALOG_DELAY_MS);
    c.close();
    expect(b.commands()).toEqual(["search_sessions", "cancel_search"]);
    b.pending[0].resolve([hit("/late")]);
    await vi.runAllTimersAsync();
    expect(c.state.hits).toBeNull();
    // Closing with only a timer pending sends nothing.
    c.update("again", { agent: "claude", scope: "keyword" });
    c.close();
    vi.advanceTimersByTime(DIALOG_DELAY_MS * 2);
    expect(b.commands()).toEqual(["search_sessions", "cancel_search"]);
  });

  it("shows a failed search's message", async () => {
    const b = backend();
    const c = new SearchController(b.call, SIDEBAR_DELAY_MS);
    c.update("x".repeat(5000), { agent: "claude", scope: "keyword" });
    vi.advanceTimersByTime(SIDEBAR_DELAY_MS);
    b.pending[0].reject("Search query is too long");
    await vi.runAllTimersAsync();
    expect(c.state).toMatchObject({ running: false, hits: [], error: "Search query is too long" });
  });
});

describe("dialog results", () => {
  it("keeps six recent queries, newest first, without duplicates", () => {
    const m = new Map<string, string>();
    const store = { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
    for (const q of ["a", "b", "c", "d", "e", "f", "g"]) addRecent(store, q);
    expect(readRecent(store)).toEqual(["g", "f", "e", "d", "c", "b"]);
    expect(addRecent(store, " d ")).toEqual(["d", "g", "f", "e", "c", "b"]);
    expect(JSON.parse(m.get(RECENT_KEY)!)).toHaveLength(MAX_RECENT);
    m.set(RECENT_KEY, "{not json");
    expect(readRecent(store)).toEqual([]);
  });

  it("groups the first 80 hits by project in order of appearance", () => {
    const hits = Array.from({ length: 100 }, (_, i) => hit("/s" + i, i % 3 === 0 ? "/b" : "/a"));
    const groups = groupHits(hits);
    expect(groups.map((g) => g.projectDisplay)).toEqual(["/b", "/a"]);
    expect(groups.reduce((n, g) => n + g.hits.length, 0)).toBe(DIALOG_HITS);
    expect(groups[1].hits[0].session.path).toBe("/s1");
  });
});
