// Whether the page's requests reach the backend. A command that waits long is usually
// one the backend is still working on; but it may also be one that never left: the
// browser had no free connection to the backend (it opens only a few to one address), or
// the backend is stopped or gone. The page must say so instead of showing "Loading…" for
// ever. A small request of the page's own (the probe) tells the cases apart: when it is
// answered, requests get through and the backend is merely busy.

/** "stalled": requests do not get through; "unreachable": the backend cannot be reached. */
export type LinkState = "ok" | "stalled" | "unreachable";

/** How a request ended: with an answer of the backend (whatever it said), or without
 * reaching it (the connection was refused or broke). */
export type Outcome = "answered" | "unreachable";

/** How long a command waits before the probe is sent, and how long the probe may then
 * take before the page says that requests do not get through. */
export const STALL_AFTER_MS = 4000;
export const PROBE_WAIT_MS = 4000;

export class LinkMonitor {
  private readonly pending = new Map<number, number>();
  private nextId = 1;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private probing = false;
  private stalled = false;
  private unreachable = false;
  /** Commands that began before a probe that got through could leave as well: requests
   * to one address leave in turn. Only later ones are watched. */
  private clearedBefore = -Infinity;
  /** No probe goes before this: one that just failed is not sent again at once. */
  private quietUntil = -Infinity;
  private current: LinkState = "ok";
  private readonly subs = new Set<(state: LinkState) => void>();

  constructor(
    private readonly probe: () => Promise<Outcome>,
    private readonly stallAfterMs = STALL_AFTER_MS,
    private readonly probeWaitMs = PROBE_WAIT_MS,
    private readonly now: () => number = () => Date.now(),
  ) {}

  get state(): LinkState {
    return this.current;
  }

  subscribe(fn: (state: LinkState) => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  /** A request is on its way; the function returned is called once with how it ended. */
  begin(): (outcome: Outcome) => void {
    const id = this.nextId++;
    this.pending.set(id, this.now());
    this.schedule();
    let ended = false;
    return (outcome) => {
      if (ended) return;
      ended = true;
      this.pending.delete(id);
      this.heard(outcome);
      this.schedule();
    };
  }

  /** The event stream opened (the backend answered) or could not reach the backend. */
  streamOpen(): void {
    this.heard("answered");
  }

  streamDown(): void {
    this.heard("unreachable");
  }

  private heard(outcome: Outcome): void {
    if (outcome === "answered") {
      this.stalled = false;
      this.unreachable = false;
    } else {
      this.unreachable = true;
    }
    this.publish();
  }

  /** When the oldest request still watched has waited long enough for the probe. */
  private dueAt(): number | null {
    let oldest: number | null = null;
    for (const began of this.pending.values()) {
      if (began < this.clearedBefore) continue;
      if (oldest === null || began < oldest) oldest = began;
    }
    return oldest === null ? null : Math.max(oldest + this.stallAfterMs, this.quietUntil);
  }

  private schedule(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.probing) return;
    const due = this.dueAt();
    if (due === null) {
      // Nothing waits: nothing can be stuck.
      if (this.stalled) {
        this.stalled = false;
        this.publish();
      }
      return;
    }
    this.timer = setTimeout(() => this.check(), Math.max(0, due - this.now()));
  }

  private check(): void {
    this.timer = null;
    const due = this.dueAt();
    if (due === null || this.probing) return;
    if (due > this.now()) return this.schedule();
    this.probing = true;
    const sent = this.now();
    const wait = setTimeout(() => {
      if (!this.probing) return;
      this.stalled = true;
      this.publish();
    }, this.probeWaitMs);
    void this.probe()
      .catch((): Outcome => "unreachable")
      .then((outcome) => {
        clearTimeout(wait);
        this.probing = false;
        this.quietUntil = this.now() + this.stallAfterMs;
        if (outcome === "answered") this.clearedBefore = sent;
        this.heard(outcome);
        this.schedule();
      });
  }

  private publish(): void {
    const state: LinkState = this.unreachable ? "unreachable" : this.stalled ? "stalled" : "ok";
    if (state === this.current) return;
    this.current = state;
    for (const fn of [...this.subs]) fn(state);
  }
}
