import { errorText } from "../gate";
import { typedCall } from "../api";
import { checkTranscript, type Agent, type SessionTranscript } from "../model";
import type { Call } from "../reader/store";
import { ChildCache } from "./cache";

// The sub-agent panel of each session tab: the child transcript it shows, and
// the way back when a child's own sub-agent was opened from inside it.

export interface ChildView {
  agent: Agent;
  parentPath: string;
  childId: string;
  transcript: SessionTranscript | null;
  loading: boolean;
  error: string | null;
}

const cacheKey = (agent: string, parentPath: string, childId: string) => `${agent}\u0000${parentPath}\u0000${childId}`;

export class SubagentPanels {
  readonly cache = new ChildCache();
  private stacks = new Map<string, ChildView[]>();
  private listeners = new Set<() => void>();

  private readonly api;

  constructor(call: Call) {
    this.api = typedCall(call);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  /** The child shown in a tab's panel, if any. */
  current(tabId: string): ChildView | null {
    return this.stacks.get(tabId)?.at(-1) ?? null;
  }

  depth(tabId: string): number {
    return this.stacks.get(tabId)?.length ?? 0;
  }

  /** Opens a child of `parentPath` in the tab's panel. From inside the panel
   * (the parent being the child shown) it goes one level deeper; from the
   * transcript it starts over. */
  open(tabId: string, agent: Agent, parentPath: string, childId: string): void {
    const stack = this.stacks.get(tabId) ?? [];
    const top = stack.at(-1);
    if (top && top.agent === agent && top.parentPath === parentPath && top.childId === childId) return;
    const fromPanel = top?.transcript?.path === parentPath;
    const view: ChildView = { agent, parentPath, childId, transcript: null, loading: false, error: null };
    this.stacks.set(tabId, fromPanel ? [...stack, view] : [view]);
    const kept = this.cache.get(cacheKey(agent, parentPath, childId));
    if (kept) {
      view.transcript = kept;
      this.changed();
      return;
    }
    void this.read(tabId, view);
  }

  /** Reads the shown child again. */
  reload(tabId: string): void {
    const view = this.current(tabId);
    if (view && !view.loading) void this.read(tabId, view);
  }

  back(tabId: string): void {
    const stack = this.stacks.get(tabId);
    if (!stack) return;
    stack.pop();
    if (stack.length === 0) this.stacks.delete(tabId);
    this.changed();
  }

  close(tabId: string): void {
    if (this.stacks.delete(tabId)) this.changed();
  }

  private async read(tabId: string, view: ChildView): Promise<void> {
    view.loading = true;
    view.error = null;
    this.changed();
    try {
      const raw: unknown = await this.api("read_child_session", {
        agent: view.agent,
        parentPath: view.parentPath,
        childThreadId: view.childId,
      });
      const transcript = checkTranscript(raw, view.agent);
      view.transcript = transcript;
      this.cache.put(cacheKey(view.agent, view.parentPath, view.childId), transcript);
    } catch (e) {
      view.error = errorText(e);
    }
    view.loading = false;
    // A panel closed or moved on meanwhile just keeps the answer in the cache.
    if (this.stacks.get(tabId)?.includes(view)) this.changed();
  }
}

let panels: SubagentPanels | null = null;

/** The page's panels, talking to the backend through `call`. */
export function configureSubagentPanels(call: Call): SubagentPanels {
  panels = new SubagentPanels(call);
  return panels;
}

export function subagentPanels(): SubagentPanels | null {
  return panels;
}
