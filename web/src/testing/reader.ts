import { vi } from "vitest";
import { makeGate } from "../gate";
import type { SessionMeta } from "../model";
import { KEYS, memoryStore } from "../prefs";
import { ReaderStore } from "../reader/store";

/** The one session of project "p" that the reader tests open. */
export const sessionMeta: SessionMeta = {
  id: "a",
  fileName: "a.jsonl",
  path: "/p/a.jsonl",
  title: "A",
  cwd: null,
  created: null,
  modified: 1,
  size: 1,
  messageCount: 0,
  codexInternal: false,
  codexArchived: false,
};

/**
 * A reader whose backend lists that session and answers its read with what `answer` gives at
 * the time (so a test may change it between reads), the session opened in a tab.
 */
export async function readerWithSession(answer: () => Record<string, unknown>) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (command === "list_projects")
      return [{ dirName: "p", displayPath: "/p", sessionCount: 1, lastModified: 1, exists: true, bookmarked: false }];
    if (command === "list_sessions") return { total: 1, sessions: [sessionMeta] };
    if (command === "read_session") return { schemaVersion: 1, agent: args.agent, path: args.path, ...answer() };
    return null;
  });
  const store = new ReaderStore(
    makeGate(invoke).call,
    memoryStore({ [KEYS.nav]: JSON.stringify({ agent: "claude", dir: "p" }) }),
  );
  await store.loadProjects();
  store.openSession(sessionMeta);
  await new Promise((r) => setTimeout(r, 0));
  return { store, invoke, tab: store.tabs.get("claude:/p/a.jsonl")! };
}
