import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MISSED_EVENT } from "../bridge";
import { customRangeProblem, isDate, periodOf, StatsController } from "./controller";

type Handler = (payload: unknown) => void;

function harness(pricing: unknown[]) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, Set<Handler>>();
  const statuses = [...pricing];
  const call = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    if (command === "pricing_status") return statuses.length > 1 ? statuses.shift() : statuses[0];
    return null;
  });
  const listen = <T>(event: string, handler: (p: T) => void) => {
    const set = handlers.get(event) ?? new Set<Handler>();
    set.add(handler as Handler);
    handlers.set(event, set);
    return () => set.delete(handler as Handler);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const starts = () => calls.filter(([c]) => c === "start_agent_stats").map(([, a]) => a);
  const cancels = () => calls.filter(([c]) => c === "cancel_stats").map(([, a]) => a.requestId);
  return { call, listen, emit, calls, starts, cancels, handlers };
}

const loaded = { loaded: true, fetching: false, lastError: null, modelCount: 9, generation: 1 };
const stats = (sessions: number) => ({ scope: "all", sessionCount: sessions }) as never;

describe("statistics runs", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads prices, starts one run and keeps only its own events", async () => {
    const h = harness([loaded]);
    const c = new StatsController(h.call, h.listen, "all", "days30");
    await c.open();
    expect(h.calls[0][0]).toBe("pricing_status");
    const [first] = h.starts();
    expect(first).toMatchObject({ scope: "all", range: "days30" });
    const id = first.requestId as number;

    h.emit("stats://progress", { requestId: id + 100, processed: 1, total: 2, partial: stats(7) });
    expect(c.state.stats).toBeNull();
    h.emit("stats://progress", { requestId: id, processed: 1, total: 2, partial: stats(1) });
    expect(c.state).toMatchObject({ computing: true, processed: 1, total: 2 });
    h.emit("stats://done", { requestId: id, stats: stats(2) });
    expect(c.state).toMatchObject({ computing: false, stats: { sessionCount: 2 } });
    // Nothing arrives for a run that is over.
    h.emit("stats://error", { requestId: id, error: "late" });
    expect(c.state.error).toBeNull();
  });

  it("keeps no figures of the period or scope that was under the name of a new one", async () => {
    const h = harness([loaded]);
    const c = new StatsController(h.call, h.listen, "all", "days30");
    await c.open();
    h.emit("stats://done", { requestId: h.starts()[0].requestId, stats: stats(2) });
    c.setRange("today");
    expect(c.state).toMatchObject({ range: "today", computing: true, stats: null });
    h.emit("stats://done", { requestId: h.starts()[1].requestId, stats: stats(1) });
    c.setScope("codex");
    expect(c.state).toMatchObject({ scope: "codex", computing: true, stats: null });
  });

  it("cancels a computing run before the next and when the screen is left", async () => {
    const h = harness([loaded]);
    const c = new StatsController(h.call, h.listen, "all", "days30");
    await c.open();
    const first = h.starts()[0].requestId as number;
    c.setRange("today");
    expect(h.cancels()).toEqual([first]);
    const second = h.starts()[1];
    expect(second).toMatchObject({ range: "today" });
    expect(second.requestId).toBeGreaterThan(first);
    h.emit("stats://error", { requestId: second.requestId, error: "unknown stats range: x" });
    expect(c.state).toMatchObject({ computing: false, error: "unknown stats range: x" });

    c.setScope("session:claude:/p/a.jsonl");
    expect(h.starts()[2]).toMatchObject({ scope: "session:claude:/p/a.jsonl", range: "months3" });
    // Back from one session: the period chosen before, not the session's.
    c.setScope("codex");
    expect(h.starts()[3]).toMatchObject({ scope: "codex", range: "today" });
    c.close();
    expect(h.cancels()).toEqual([first, h.starts()[2].requestId, h.starts()[3].requestId]);
    for (const set of h.handlers.values()) expect(set.size).toBe(0);
  });

  it("runs again when the event stream lost messages while it computed", async () => {
    const h = harness([loaded]);
    const c = new StatsController(h.call, h.listen, "all", "days30");
    await c.open();
    const first = h.starts()[0].requestId as number;
    h.emit(MISSED_EVENT, null);
    expect(h.cancels()).toEqual([first]);
    const second = h.starts()[1].requestId as number;
    h.emit("stats://done", { requestId: second, stats: stats(2) });
    // A run that has ended is not run again.
    h.emit(MISSED_EVENT, null);
    expect(h.starts()).toHaveLength(2);
    expect(c.state).toMatchObject({ computing: false, stats: { sessionCount: 2 } });
    c.close();
  });

  it("restarts once the price catalogue has loaded a newer generation", async () => {
    const fetching = { loaded: false, fetching: true, lastError: null, modelCount: 0, generation: 0 };
    const h = harness([fetching, fetching, { ...loaded, generation: 3 }]);
    const c = new StatsController(h.call, h.listen, "claude", "month");
    await c.open();
    expect(h.starts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.starts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.starts()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.calls.filter(([n]) => n === "pricing_status")).toHaveLength(3);
    c.close();
  });

  it("stops asking for prices after 45 tries", async () => {
    const fetching = { loaded: false, fetching: true, lastError: null, modelCount: 0, generation: 0 };
    const h = harness([fetching]);
    const c = new StatsController(h.call, h.listen, "all", "days7");
    await c.open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.calls.filter(([n]) => n === "pricing_status")).toHaveLength(46);
    c.close();
  });
});

describe("custom dates", () => {
  it.each([
    ["2025-03-15", true],
    ["2024-02-29", true],
    ["2025-02-29", false],
    ["2025-3-15", false],
    ["", false],
  ])("%j is a date: %s", (text, ok) => expect(isDate(text)).toBe(ok));
});

describe("periods", () => {
  it.each<[string, string, string, "invalid" | "order" | "tooLong" | null]>([
    ["a year to the day", "2024-03-15", "2025-03-15", null],
    ["a day more than a year", "2024-03-14", "2025-03-15", "tooLong"],
    ["one day", "2025-01-01", "2025-01-01", null],
    ["end before start", "2025-01-02", "2025-01-01", "order"],
    ["a date missing", "", "2025-01-01", "invalid"],
    ["a date that does not exist", "2025-02-30", "2025-03-01", "invalid"],
    ["from the end of a longer month", "2024-02-29", "2025-02-28", null],
    ["a year before a leap day", "2023-02-28", "2024-02-29", null],
    ["a day more before a leap day", "2023-02-27", "2024-02-29", "tooLong"],
  ])("custom range of %s", (_, start, end, problem) => {
    expect(customRangeProblem(start, end)).toBe(problem);
  });

  it.each<[string, [string, string] | null]>([
    ["today", ["2025-03-31", "2025-03-31"]],
    ["days7", ["2025-03-25", "2025-03-31"]],
    ["days30", ["2025-03-02", "2025-03-31"]],
    ["month", ["2025-03-01", "2025-03-31"]],
    ["months3", ["2024-12-31", "2025-03-31"]],
    ["months6", ["2024-09-30", "2025-03-31"]],
    ["custom:2025-01-05:2025-02-01", ["2025-01-05", "2025-02-01"]],
    ["all", null],
  ])("%s covers %j", (range, period) => {
    expect(periodOf(range, "2025-03-31")).toEqual(period);
  });
});
