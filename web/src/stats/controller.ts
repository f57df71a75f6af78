// One statistics screen: at most one run of its own in the backend at a time
// (an older one is cancelled before a newer one starts), events of runs it
// has moved past dropped, and a run restarted once the price catalogue it was
// priced with has been replaced by a newer one.
import { errorText } from "../gate";
import { typedCall } from "../api";
import { MISSED_EVENT, type Unlisten } from "../bridge";
import type { AgentStats, PricingStatus, StatsDone, StatsError, StatsProgress } from "./model";

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;
export type Listen = <T>(event: string, handler: (payload: T) => void) => Unlisten;

export const RANGES = ["today", "days7", "days30", "month", "months3", "months6"] as const;
export type RangeWord = (typeof RANGES)[number];
/** A session's statistics cover the last three months. */
export const SESSION_RANGE = "months3";
export const PRICING_POLL_MS = 1000;
export const PRICING_POLLS = 45;

let lastRequestId = 0;
/** Statistics request identities: counted up from 1 for the life of the page. */
export function nextStatsRequestId(): number {
  lastRequestId += 1;
  return lastRequestId;
}

export function sessionScope(agent: string, path: string): string {
  return `session:${agent}:${path}`;
}

export function customRange(start: string, end: string): string {
  return `custom:${start}:${end}`;
}

/** A date typed as YYYY-MM-DD that exists in the calendar. */
export function isDate(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return d.getUTCFullYear() === +m[1] && d.getUTCMonth() === +m[2] - 1 && d.getUTCDate() === +m[3];
}

function ymd(y: number, m: number, d: number): string {
  const dt = new Date(Date.UTC(y, m, d));
  return dt.toISOString().slice(0, 10);
}

/** The same day `months` calendar months earlier, or that month's last day
 * when it is shorter (as the backend counts its ranges). */
export function monthsBefore(date: string, months: number): string {
  const [y, m, d] = date.split("-").map(Number);
  const first = new Date(Date.UTC(y, m - 1 - months, 1));
  const last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0)).getUTCDate();
  return ymd(first.getUTCFullYear(), first.getUTCMonth(), Math.min(d, last));
}

export function daysBefore(date: string, days: number): string {
  const [y, m, d] = date.split("-").map(Number);
  return ymd(y, m - 1, d - days);
}

/** Why a custom range cannot be run, as the backend would refuse it; null
 * when it can. */
export function customRangeProblem(start: string, end: string): "invalid" | "order" | "tooLong" | null {
  if (!isDate(start) || !isDate(end)) return "invalid";
  if (start > end) return "order";
  if (start < monthsBefore(end, 12)) return "tooLong";
  return null;
}

/** Today's local date as YYYY-MM-DD. */
export function localToday(now: Date = new Date()): string {
  return ymd(now.getFullYear(), now.getMonth(), now.getDate());
}

/** The first and last day a range covers, given today's date. */
export function periodOf(range: string, today: string): [string, string] | null {
  if (range.startsWith("custom:")) {
    const [start, end] = range.slice(7).split(":");
    return isDate(start) && isDate(end) ? [start, end] : null;
  }
  switch (range) {
    case "today":
      return [today, today];
    case "days7":
      return [daysBefore(today, 6), today];
    case "days30":
      return [daysBefore(today, 29), today];
    case "month":
      return [today.slice(0, 8) + "01", today];
    case "months3":
      return [monthsBefore(today, 3), today];
    case "months6":
      return [monthsBefore(today, 6), today];
  }
  return null;
}

export interface StatsState {
  scope: string;
  range: string;
  computing: boolean;
  processed: number;
  total: number;
  stats: AgentStats | null;
  error: string | null;
  pricing: PricingStatus | null;
  refreshing: boolean;
  refreshError: string | null;
}

export class StatsController {
  state: StatsState;
  private current: number | null = null;
  private pricedWith: number | null = null;
  private unlisten: Unlisten[] = [];
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private polls = 0;
  private closed = false;
  private readonly subs = new Set<() => void>();
  private readonly api;
  /** The period of the scopes other than one session's, which a session's
   * fixed period does not replace. */
  private chosenRange: string;

  constructor(
    call: Call,
    private readonly listen: Listen,
    scope: string,
    range: string,
  ) {
    this.api = typedCall(call);
    this.chosenRange = range;
    this.state = {
      scope,
      range: scope.startsWith("session:") ? SESSION_RANGE : range,
      computing: false,
      processed: 0,
      total: 0,
      stats: null,
      error: null,
      pricing: null,
      refreshing: false,
      refreshError: null,
    };
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  /** The screen opened. */
  async open(): Promise<void> {
    await this.readPricing();
    if (this.closed) return;
    this.start();
    this.schedulePoll();
  }

  /** The screen was left: the run it started is of no use any more. */
  close(): void {
    this.closed = true;
    this.cancelActive();
    this.current = null;
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    for (const off of this.unlisten) off();
    this.unlisten = [];
  }

  /** The period the screen shows for a scope other than one session's. */
  get rangeOutsideSession(): string {
    return this.chosenRange;
  }

  // The figures of another scope or period are not kept under the new one's name
  // until the first figures of the new run come.
  setScope(scope: string): void {
    const range = scope.startsWith("session:") ? SESSION_RANGE : this.chosenRange;
    this.set({ ...this.state, scope, range, stats: null });
    this.start();
  }

  setRange(range: string): void {
    if (this.state.scope.startsWith("session:")) return;
    this.chosenRange = range;
    this.set({ ...this.state, range, stats: null });
    this.start();
  }

  /** Downloads the price catalogue again and recomputes with it. */
  async refreshPricing(): Promise<void> {
    this.set({ ...this.state, refreshing: true, refreshError: null });
    let failure: string | null = null;
    try {
      await this.api("refresh_pricing", {});
    } catch (e) {
      failure = errorText(e);
    }
    await this.readPricing();
    if (this.closed) return;
    this.set({ ...this.state, refreshing: false, refreshError: failure });
    const p = this.state.pricing;
    if (p && p.generation !== this.pricedWith) this.start();
  }

  /** Starts a run of the current scope and range. */
  start(): void {
    if (this.closed) return;
    this.cancelActive();
    this.ensureListeners();
    const requestId = nextStatsRequestId();
    this.current = requestId;
    this.pricedWith = this.state.pricing?.generation ?? null;
    this.set({ ...this.state, computing: true, processed: 0, total: 0, error: null });
    this.api("start_agent_stats", { scope: this.state.scope, range: this.state.range, requestId }).catch((e) => {
      if (this.current !== requestId) return;
      this.current = null;
      this.set({ ...this.state, computing: false, error: errorText(e) });
    });
  }

  private wanted(requestId: number): boolean {
    return this.current === requestId && this.state.computing;
  }

  private ensureListeners(): void {
    if (this.unlisten.length > 0) return;
    this.unlisten.push(
      this.listen<StatsProgress>("stats://progress", (p) => {
        if (!this.wanted(p.requestId)) return;
        this.set({ ...this.state, processed: p.processed, total: p.total, stats: p.partial });
      }),
      this.listen<StatsDone>("stats://done", (d) => {
        if (!this.wanted(d.requestId)) return;
        this.current = null;
        this.set({ ...this.state, computing: false, stats: d.stats, error: null });
      }),
      this.listen<StatsError>("stats://error", (e) => {
        if (!this.wanted(e.requestId)) return;
        this.current = null;
        this.set({ ...this.state, computing: false, error: e.error });
      }),
      // The end of the run may be among the messages the event stream lost: run it again.
      this.listen(MISSED_EVENT, () => {
        if (this.current !== null && this.state.computing) this.start();
      }),
    );
  }

  private cancelActive(): void {
    if (this.current === null || !this.state.computing) return;
    this.api("cancel_stats", { requestId: this.current }).catch(() => {});
  }

  private async readPricing(): Promise<void> {
    try {
      const status = (await this.api("pricing_status", {})) as PricingStatus;
      this.set({ ...this.state, pricing: status });
    } catch {
      // The figures still come; only the price note is missing.
    }
  }

  /** Until the catalogue has loaded (or failed), asks again once a second. */
  private schedulePoll(): void {
    const p = this.state.pricing;
    const settled = p !== null && !p.fetching && (p.loaded || p.lastError !== null);
    if (settled || this.polls >= PRICING_POLLS || this.closed) return;
    this.pollTimer = setTimeout(async () => {
      this.pollTimer = null;
      this.polls += 1;
      await this.readPricing();
      if (this.closed) return;
      const now = this.state.pricing;
      if (now && now.loaded && !now.fetching && now.generation !== this.pricedWith) this.start();
      this.schedulePoll();
    }, PRICING_POLL_MS);
  }

  private set(state: StatsState): void {
    this.state = state;
    for (const fn of this.subs) fn();
  }
}
