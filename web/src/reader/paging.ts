import type { SessionMeta, SessionPage } from "../model";

export const PAGE_SIZE = 50;

export interface PageRequest {
  generation: number;
  offset: number;
  limit: number;
}

/** Session list of one agent and project, loaded page by page. Every change of
 * agent or project starts a new generation; answers of older generations are
 * dropped so a slow answer can never fill the list of another project. */
export class SessionPaging {
  agent: string | null = null;
  project: string | null = null;
  sessions: SessionMeta[] = [];
  total: number | null = null;
  error: string | null = null;
  private generation = 0;
  private inFlight: number | null = null;

  get loading(): boolean {
    return this.inFlight !== null;
  }

  get complete(): boolean {
    return this.total !== null && this.sessions.length >= this.total;
  }

  /** Switches to a project (or to none) and returns the first page's request. */
  reset(agent: string | null, project: string | null): PageRequest | null {
    this.generation++;
    this.agent = agent;
    this.project = project;
    this.sessions = [];
    this.total = null;
    this.error = null;
    this.inFlight = null;
    if (agent === null || project === null) return null;
    return this.issue();
  }

  /** Asks for the first page again (a refresh): the rows on screen stay until it arrives
   * and are then replaced by it; answers of the list as it was are dropped. */
  refresh(): PageRequest | null {
    if (this.agent === null || this.project === null) return null;
    this.generation++;
    this.error = null;
    this.inFlight = this.generation;
    return { generation: this.generation, offset: 0, limit: PAGE_SIZE };
  }

  /** The next page, if one is due: nothing while a page is loading, after an
   * error, or once everything up to `total` is loaded. */
  next(): PageRequest | null {
    if (this.agent === null || this.project === null) return null;
    if (this.loading || this.complete || this.error !== null) return null;
    return this.issue();
  }

  private issue(): PageRequest {
    this.inFlight = this.generation;
    return { generation: this.generation, offset: this.sessions.length, limit: PAGE_SIZE };
  }

  isCurrent(generation: number): boolean {
    return generation === this.generation;
  }

  /** Applies an answer; returns false when it belongs to an older generation. */
  accept(req: PageRequest, page: SessionPage): boolean {
    if (!this.isCurrent(req.generation)) return false;
    this.inFlight = null;
    // A first page starts the list afresh: after a refresh it replaces the rows shown.
    if (req.offset === 0) this.sessions = [];
    // A page whose offset no longer matches (the list was refreshed meanwhile)
    // would duplicate or skip rows; the generation check already rules that out.
    const known = new Set(this.sessions.map((s) => s.path));
    for (const s of page.sessions) if (!known.has(s.path)) this.sessions.push(s);
    this.total = page.total;
    // A source that reports more sessions than it hands out would otherwise be
    // asked for the same empty page forever.
    if (page.sessions.length === 0) this.total = this.sessions.length;
    return true;
  }

  /** Takes newer figures of rows already listed (a first page asked for again),
   * keeping their place; returns whether any row changed. */
  refreshRows(generation: number, sessions: SessionMeta[]): boolean {
    if (!this.isCurrent(generation)) return false;
    const fresh = new Map(sessions.map((s) => [s.path, s]));
    let changed = false;
    this.sessions = this.sessions.map((old) => {
      const s = fresh.get(old.path);
      if (!s || (s.messageCount === old.messageCount && s.modified === old.modified && s.size === old.size)) return old;
      changed = true;
      return s;
    });
    return changed;
  }

  /** The generation of the list as it stands. */
  get current(): number {
    return this.generation;
  }

  fail(req: PageRequest, message: string): boolean {
    if (!this.isCurrent(req.generation)) return false;
    this.inFlight = null;
    this.error = message;
    return true;
  }

  /** Lets the user try again after an error. */
  retry(): PageRequest | null {
    this.error = null;
    return this.next();
  }
}
