import { errorText } from "../gate";
import { typedCall, type Args } from "../api";
import type { Call, Listen, ReaderStore, Tab } from "../reader/store";

// Live tail: the backend watches the one session the reader shows and tells
// the page when it grows, changes or vanishes (handled by the reader store).
// This module keeps the backend's watch pointed at the right session, and
// notices when the watch it asked for was ended by another page: the backend
// keeps one watch for the whole process, shared by every tab of a browser.

/** The tab to follow: the active tab of the active pane, once its messages
 * are loaded, unless its source vanished. */
export function liveTarget(store: ReaderStore): Tab | null {
  const layout = store.currentLayout();
  const id = layout.panes[layout.activePane]?.active;
  if (!id) return null;
  const tab = store.tabs.get(id);
  if (!tab || tab.messages === null || tab.gone) return null;
  return tab;
}

// A new tab, the same tab after a read replaced its messages, or a tab asked
// to follow again renews the watch; appended messages do not (the backend
// already knows them).
const keyOf = (tab: Tab | null): string => (tab ? `${tab.id}\u0000${tab.version}\u0000${tab.follows}` : "");

/** The watch this page holds: the number the backend gave it and the tab it follows. */
interface Held {
  tabId: string;
  watch: number;
}

export class LiveTail {
  /** What the page wants watched now ("" for nothing). */
  private wanted: string | null = null;
  /** What the last call asked for; null before the first call. */
  private sent: string | null = null;
  private running = false;
  private held: Held | null = null;
  /** The largest watch number announced as ended. Numbers grow with every new
   * watch and only the newest can be running, so every watch up to it ended. */
  private ended = 0;

  private readonly api;

  constructor(
    private readonly store: ReaderStore,
    call: Call,
    private readonly listen?: Listen,
  ) {
    this.api = typedCall(call);
  }

  /** Follows the store from now on; returns the function that stops it. */
  start(): () => void {
    const offStore = this.store.subscribe(() => this.update());
    const offEvent = this.listen?.("session:unwatched", (p) => this.onUnwatched(p));
    this.update();
    return () => {
      offStore();
      offEvent?.();
    };
  }

  /** A watch ended: if it was this page's, its tab says it follows no more. */
  onUnwatched(payload: unknown): void {
    const n = (payload as { watch?: unknown } | null)?.watch;
    if (typeof n !== "number" || !Number.isFinite(n)) return;
    this.ended = Math.max(this.ended, n);
    this.checkHeld();
  }

  private checkHeld(): void {
    if (!this.held || this.held.watch > this.ended) return;
    const id = this.held.tabId;
    this.held = null;
    this.store.setUnfollowed(id, true);
  }

  update(): void {
    const key = keyOf(liveTarget(this.store));
    if (key === this.wanted) return;
    this.wanted = key;
    void this.pump();
  }

  /** Watch calls go out one at a time, in order; while one is on its way, a
   * newer wish replaces any older one still waiting. */
  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.wanted !== null && this.wanted !== this.sent) {
        const tab = liveTarget(this.store);
        const key = keyOf(tab);
        this.wanted = key;
        this.sent = key;
        // The watch held so far ends with this call (or is renewed by it): its
        // end is this page's own doing, not news for the tab it followed.
        const before = this.held;
        this.held = null;
        if (!tab) {
          // Only this page's own watch is stopped: another tab may follow its session.
          if (before) await this.api("unwatch_session", { watch: before.watch }).catch(() => {});
          continue;
        }
        const args: Args<"watch_session"> = { agent: tab.agent, path: tab.path, knownCount: tab.messages!.length };
        if (tab.digest) args.knownDigest = tab.digest;
        try {
          const answer = await this.api("watch_session", args);
          const watch = answer?.watch;
          this.held = typeof watch === "number" ? { tabId: tab.id, watch } : null;
          this.store.setUnfollowed(tab.id, false);
          // Another page may have taken the watch before this answer arrived.
          this.checkHeld();
        } catch (e) {
          // Shown only while that tab is still the one being followed. It is
          // not retried until the tab changes or is read again.
          if (keyOf(liveTarget(this.store)) === key) this.store.showTabError(tab.id, errorText(e));
        }
      }
    } finally {
      this.running = false;
    }
  }
}

/** Starts following the reader; returns the function that stops it. */
export function startLiveTail(store: ReaderStore, call: Call, listen: Listen): () => void {
  return new LiveTail(store, call, listen).start();
}
