// Search-as-you-type over the sessions of one agent. One controller drives one
// search box: it waits until the user has stopped typing, runs at most one
// search of its own at a time (an older one is cancelled in the backend before
// a newer one starts) and drops answers of searches it has moved past.
import { errorText } from "../gate";
import { typedCall, type Args } from "../api";
import type { Agent, SessionMeta } from "../model";

/** One search result as the backend answers it. */
export interface SearchHit {
  projectKey: string;
  projectDisplay: string;
  session: SessionMeta;
  matchedField: "id" | "title" | "text";
  snippet: string;
  matchMsgIndex: number | null;
  matchMsgUuid: string | null;
}

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;
export type SearchScope = "keyword" | "id";

/** Fewer characters than this (after trimming) do not search. */
export const MIN_QUERY_CHARS = 2;
export const SIDEBAR_DELAY_MS = 280;
export const DIALOG_DELAY_MS = 350;

let lastRequestId = 0;
/** Search request identities: counted up from 1 for the life of the page,
 * shared by every search box. */
export function nextSearchRequestId(): number {
  lastRequestId += 1;
  return lastRequestId;
}

export interface SearchState {
  /** The trimmed query the hits belong to, or null when not searching. */
  query: string | null;
  running: boolean;
  hits: SearchHit[] | null;
  error: string | null;
}

export interface SearchParams {
  agent: Agent;
  scope: SearchScope;
  /** Limits the search to one project when given. */
  projectKey?: string | null;
}

const chars = (s: string) => Array.from(s).length;

export class SearchController {
  state: SearchState = { query: null, running: false, hits: null, error: null };
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** The request identity whose answer is still wanted. */
  private current: number | null = null;
  private inFlight = false;
  private readonly subs = new Set<() => void>();

  private readonly api;

  constructor(
    call: Call,
    private readonly delayMs: number,
  ) {
    this.api = typedCall(call);
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  /** The text of the search box changed (or the scope, agent or project did). */
  update(text: string, params: SearchParams): void {
    this.clearTimer();
    const query = text.trim();
    if (chars(query) < MIN_QUERY_CHARS) {
      this.stop();
      this.set({ query: null, running: false, hits: null, error: null });
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run(query, params);
    }, this.delayMs);
  }

  /** The box was closed or cleared: nothing more is wanted. */
  close(): void {
    this.clearTimer();
    this.stop();
    this.set({ query: null, running: false, hits: null, error: null });
  }

  private async run(query: string, params: SearchParams): Promise<void> {
    this.cancelInFlight();
    const requestId = nextSearchRequestId();
    this.current = requestId;
    this.inFlight = true;
    this.set({ ...this.state, query, running: true, error: null });
    const args: Args<"search_sessions"> = { agent: params.agent, query, requestId, scope: params.scope };
    if (params.projectKey) args.projectKey = params.projectKey;
    try {
      const hits = await this.api("search_sessions", args);
      if (this.current !== requestId) return;
      this.inFlight = false;
      this.set({ query, running: false, hits: Array.isArray(hits) ? hits : [], error: null });
    } catch (e) {
      if (this.current !== requestId) return;
      this.inFlight = false;
      this.set({ query, running: false, hits: [], error: errorText(e) });
    }
  }

  private stop(): void {
    this.cancelInFlight();
    this.current = null;
  }

  private cancelInFlight(): void {
    if (!this.inFlight) return;
    this.inFlight = false;
    this.api("cancel_search", {}).catch(() => {});
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private set(state: SearchState): void {
    this.state = state;
    for (const fn of this.subs) fn();
  }
}
