import type { TypedCall } from "../api";
import type { Agent, SessionMeta } from "../model";
import { PAGE_SIZE, type SessionPaging } from "./paging";
import type { RowInfo } from "./tabs";

// The figures of the sidebar's session rows (tokens used, last prompt): asked
// for as rows come into view, and again when a watched session grows.

export class SessionRows {
  private info = new Map<string, RowInfo>();
  private usageAsked = new Set<string>();
  private promptAsked = new Map<string, string>();
  /** Numbers the usage and listing calls in the order they are made. A session that grows
   * is asked again, and the answers may come back out of order: an answer older than the
   * one a row (or the listing) already shows is dropped. */
  private asked = 0;
  private usageShown = new Map<string, number>();
  private listShown = 0;
  /** Rows whose session grew, waiting for their figures to be asked again, and whether
   * their tokens are to be asked too. */
  private pending = new Map<string, { timer: ReturnType<typeof setTimeout>; usage: boolean }>();
  /** How long a growing session's row waits before asking again, so that a
   * burst of appends costs one listing and one usage call. */
  refreshMs = 1000;

  constructor(
    private readonly api: TypedCall,
    private readonly paging: SessionPaging,
    private readonly listFlags: () => { includeCodexInternal?: boolean; includeCodexArchived?: boolean },
    private readonly changed: () => void,
  ) {}

  infoOf(agent: Agent, path: string): RowInfo | undefined {
    return this.info.get(agent + ":" + path);
  }

  /** A session row came into view: fetch its usage once per path and its last
   * prompt once per revision (modified time and size). Failures are ignored. */
  visible(agent: Agent, meta: SessionMeta): void {
    const key = agent + ":" + meta.path;
    if (!this.usageAsked.has(key)) {
      this.usageAsked.add(key);
      const seq = ++this.asked;
      this.api("session_usage", { agent, path: meta.path }).then(
        (u) => {
          if (!this.newerUsage(key, seq)) return;
          this.info.set(key, { ...this.info.get(key), usage: u });
          this.changed();
        },
        () => {},
      );
    }
    const rev = meta.modified + ":" + meta.size;
    if (this.promptAsked.get(key) !== rev) {
      this.promptAsked.set(key, rev);
      this.api("session_last_prompt", { agent, path: meta.path }).then(
        (p) => {
          if (this.promptAsked.get(key) !== rev) return;
          this.info.set(key, { ...this.info.get(key), lastPrompt: typeof p === "string" ? p : null });
          this.changed();
        },
        () => {},
      );
    }
  }

  /** The sidebar row of a session that changed under a watch shows its new
   * message count and tokens: the first listing page and the usage are asked
   * again once the changes settle. Without `usage` only the listing is asked: a
   * session shown in part announces each growth without being read, and its
   * tokens would cost a pass over the whole file every time. */
  scheduleRefresh(path: unknown, usage = true): void {
    if (typeof path !== "string" || !this.paging.sessions.some((s) => s.path === path)) return;
    const agent = this.paging.agent;
    const project = this.paging.project;
    if ((agent !== "claude" && agent !== "codex") || project === null) return;
    const key = agent + ":" + path;
    const pending = this.pending.get(key);
    if (pending !== undefined) clearTimeout(pending.timer);
    // A change that asks for the tokens keeps asking for them however the burst goes on.
    const withUsage = usage || pending?.usage === true;
    const generation = this.paging.current;
    this.pending.set(key, {
      usage: withUsage,
      timer: setTimeout(() => {
        this.pending.delete(key);
        if (!this.paging.isCurrent(generation)) return;
        if (withUsage) {
          const seq = ++this.asked;
          this.api("session_usage", { agent, path }).then(
            (u) => {
              if (!this.newerUsage(key, seq)) return;
              this.usageAsked.add(key);
              this.info.set(key, { ...this.info.get(key), usage: u });
              this.changed();
            },
            () => {},
          );
        }
        const listing = ++this.asked;
        this.api("list_sessions", {
          agent,
          projectKey: project,
          offset: 0,
          limit: PAGE_SIZE,
          ...this.listFlags(),
        }).then(
          (page) => {
            if (listing < this.listShown) return;
            this.listShown = listing;
            if (this.paging.refreshRows(generation, page?.sessions ?? [])) this.changed();
          },
          () => {},
        );
      }, this.refreshMs),
    });
  }

  /** Whether a usage answer is newer than the one its row shows; if so, it is the one shown. */
  private newerUsage(key: string, seq: number): boolean {
    if (seq < (this.usageShown.get(key) ?? 0)) return false;
    this.usageShown.set(key, seq);
    return true;
  }
}
