import { errorText } from "../gate";
import { typedCall, type Args } from "../api";
import type { Call, ReaderStore, Tab } from "../reader/store";

// Live tail: the backend watches the one session the reader shows and tells
// the page when it grows, changes or vanishes (handled by the reader store).
// This module only keeps the backend's watch pointed at the right session.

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

// A new tab, or the same tab after a read replaced its messages, renews the
// watch; appended messages do not (the backend already knows them).
const keyOf = (tab: Tab | null): string => (tab ? `${tab.id}\u0000${tab.version}` : "");

export class LiveTail {
  /** What the page wants watched now ("" for nothing). */
  private wanted: string | null = null;
  /** What the last call asked for; null before the first call. */
  private sent: string | null = null;
  private running = false;

  private readonly api;

  constructor(
    private readonly store: ReaderStore,
    call: Call,
  ) {
    this.api = typedCall(call);
  }

  /** Follows the store from now on; returns the function that stops it. */
  start(): () => void {
    const off = this.store.subscribe(() => this.update());
    this.update();
    return off;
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
        if (!tab) {
          await this.api("unwatch_session", {}).catch(() => {});
          continue;
        }
        const args: Args<"watch_session"> = { agent: tab.agent, path: tab.path, knownCount: tab.messages!.length };
        if (tab.digest) args.knownDigest = tab.digest;
        try {
          await this.api("watch_session", args);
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
export function startLiveTail(store: ReaderStore, call: Call): () => void {
  return new LiveTail(store, call).start();
}
