import { useEffect, useRef, useState } from "preact/hooks";

// Work the user has typed or chosen on the page and not saved, told to one registry by
// every screen that holds some, and the one question the page asks before such work is
// dropped.
//
// Work is held in one of two ways:
// - kept: it lives in the page's memory (useKept below), outside the screen or panel that
//   shows it, so leaving the screen, choosing another item or closing the panel keeps it
//   and shows it again on return; only the end of the page (a reload, the tab's or the
//   window's close) would drop it, and that asks.
// - asked: it lives in its screen alone (a file open in an editor, choices in a dialog);
//   every way out of it asks first.
//
// One question at a time. A second way out while the question is open joins it: the
// question then names the work of both, and its answer serves both. A close of the page
// among them wins: "Discard" then closes, and the question says so.

export interface Work {
  /** How the question names the work, in the page's language when it is asked. */
  label: () => string;
  keeping: "kept" | "asked";
  /** The screen that shows the work: leaving it asks about its asked work. */
  screen?: string;
  /** A name the label quotes (a session's title), drawn whole: a line break inside it
   * would read as two names. */
  name?: () => string;
  /** The work is a thing of its own (a question typed), not changes to something saved:
   * the question offers to discard it rather than its changes. */
  itself?: boolean;
}

/** The open question: what it is about and whether its discard closes the page. */
export interface Question {
  labels: string[];
  /** Per label, the name it quotes (see Work.name), or null. */
  names: (string | null)[];
  /** Whether the one work asked about is a thing of its own (see Work.itself). */
  itself: boolean;
  closes: boolean;
}

interface Asking {
  ids: Set<string>;
  steps: (() => void)[];
  close: (() => void) | null;
}

export class UnsavedWork {
  private readonly held = new Map<string, Work>();
  private asking: Asking | null = null;
  private readonly subs = new Set<() => void>();
  private readonly kept = new Map<string, unknown>();
  private readonly keptSubs = new Map<string, Set<() => void>>();

  /** Holds `work` under `id`, or lets it go (null): saved, or dropped by its holder. */
  hold(id: string, work: Work | null): void {
    if (work === null) {
      this.release(id);
      return;
    }
    const known = this.held.has(id);
    // A later render's work replaces the earlier one quietly; only its coming is news.
    this.held.set(id, work);
    if (!known) this.changed();
  }

  release(id: string): void {
    if (!this.held.delete(id)) return;
    // A question whose work has all gone (saved, or dropped by its holder) has nothing
    // left to lose: its way out goes on.
    const a = this.asking;
    if (a && ![...a.ids].some((i) => this.held.has(i))) this.discard();
    else this.changed();
  }

  /** Whether anything is held: the page's end would drop it. */
  get any(): boolean {
    return this.held.size > 0;
  }

  /** The held work, in the order it was first held. */
  works(): Work[] {
    return [...this.held.values()];
  }

  /**
   * A way out of part of the page: `go` runs at once unless asked work that `drops` picks
   * is held; then the question is asked (or the open one joined) and `go` runs once the
   * user discards the work.
   */
  leave(drops: (work: Work, id: string) => boolean, go: () => void): void {
    const ids = [...this.held].filter(([id, w]) => w.keeping === "asked" && drops(w, id)).map(([id]) => id);
    if (ids.length === 0) go();
    else this.ask(ids, go, false);
  }

  /**
   * The page's close (the desktop window's): false when nothing is held, and the page may
   * close now; true when the question is asked (or was already open), whose discard runs
   * `exit`. Asked again while the question is open, it keeps holding.
   */
  close(exit: () => void): boolean {
    if (this.held.size === 0) return false;
    this.ask([...this.held.keys()], exit, true);
    return true;
  }

  /** The question as it stands, or null when none is open. */
  question(): Question | null {
    const a = this.asking;
    if (!a) return null;
    const works = [...a.ids].flatMap((id) => {
      const w = this.held.get(id);
      return w ? [w] : [];
    });
    return {
      labels: works.map((w) => w.label()),
      names: works.map((w) => w.name?.() ?? null),
      itself: works.length === 1 && works[0].itself === true,
      closes: a.close !== null,
    };
  }

  /** The user keeps the work: every way out the question stood for is dropped. */
  keep(): void {
    if (!this.asking) return;
    this.asking = null;
    this.changed();
  }

  /** The user discards the work: it is let go, and the ways out go on; a close of the
   * page, when one is among them, alone. */
  discard(): void {
    const a = this.asking;
    if (!a) return;
    this.asking = null;
    for (const id of a.ids) this.held.delete(id);
    this.changed();
    if (a.close) a.close();
    else for (const step of a.steps) step();
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => void this.subs.delete(fn);
  }

  /**
   * Asks the browser to confirm the tab's reload or close while work is held. The listener
   * is there only then: a page with one is kept out of the back-forward cache.
   */
  guardUnload(target: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    const guard = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      // Older engines ask only when a return value is set.
      e.returnValue = "";
    };
    let on = false;
    const follow = () => {
      if (this.any === on) return;
      on = this.any;
      if (on) target.addEventListener("beforeunload", guard);
      else target.removeEventListener("beforeunload", guard);
    };
    follow();
    const off = this.subscribe(follow);
    return () => {
      off();
      if (on) target.removeEventListener("beforeunload", guard);
    };
  }

  /** The value kept under `key` for as long as the page runs, if any. */
  read<T>(key: string): T | undefined {
    return this.kept.get(key) as T | undefined;
  }

  /** Keeps `value` under `key`, and holds it as unsaved work while `work` says it is. */
  write<T>(key: string, value: T, work?: (value: T) => Work | null): void {
    this.kept.set(key, value);
    if (work) this.hold(key, work(value));
    for (const fn of this.keptSubs.get(key) ?? []) fn();
  }

  watch(key: string, fn: () => void): () => void {
    let set = this.keptSubs.get(key);
    if (!set) this.keptSubs.set(key, (set = new Set()));
    set.add(fn);
    return () => {
      set.delete(fn);
      if (set.size === 0) this.keptSubs.delete(key);
    };
  }

  /** Forgets everything: for tests, which share the page's registry. */
  clear(): void {
    this.held.clear();
    this.kept.clear();
    this.asking = null;
    this.changed();
  }

  private ask(ids: string[], step: () => void, closes: boolean): void {
    const a = this.asking ?? { ids: new Set<string>(), steps: [], close: null };
    for (const id of ids) a.ids.add(id);
    if (closes) a.close = step;
    else a.steps.push(step);
    this.asking = a;
    this.changed();
  }

  private changed(): void {
    for (const fn of this.subs) fn();
  }
}

/** The page's one registry. */
export const unsaved = new UnsavedWork();

/**
 * State kept in the page's memory under `key` rather than in the component, so that it
 * outlives the screen or panel that shows it; `work` says when it is unsaved work (and how
 * to name it). Nothing is written to storage.
 */
export function useKept<T>(
  key: string,
  initial: () => T,
  work?: (value: T) => Work | null,
  registry: UnsavedWork = unsaved,
): [T, (next: T | ((old: T) => T)) => void] {
  const [, redraw] = useState(0);
  useEffect(() => registry.watch(key, () => redraw((n) => n + 1)), [key, registry]);
  let value = registry.read<T>(key);
  if (value === undefined) {
    value = initial();
    registry.write(key, value);
  }
  const set = (next: T | ((old: T) => T)) => {
    const old = registry.read<T>(key) as T;
    const v = typeof next === "function" ? (next as (old: T) => T)(old) : next;
    if (v !== old) registry.write(key, v, work);
  };
  return [value, set];
}

/**
 * Holds asked work under `id` while `work` is not null, for as long as the component is
 * shown: work that lives in a component goes with it. The label is read from the latest
 * render when the question is asked.
 */
export function useAsked(id: string, work: Work | null, registry: UnsavedWork = unsaved): void {
  const latest = useRef(work);
  latest.current = work;
  const present = work !== null;
  useEffect(() => {
    const first = latest.current;
    if (!first) return;
    registry.hold(id, { ...first, label: () => (latest.current ?? first).label() });
    return () => registry.release(id);
  }, [id, present, registry]);
}

/** Redraws the component whenever the held work or the question changes. */
export function useUnsavedWork(registry: UnsavedWork = unsaved): UnsavedWork {
  const [, redraw] = useState(0);
  useEffect(() => registry.subscribe(() => redraw((n) => n + 1)), [registry]);
  return registry;
}
