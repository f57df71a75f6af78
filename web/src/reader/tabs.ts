import type { Agent, Digest, Msg, UsageSummary } from "../model";

// The records of the reader's tabs and panes, and of a session change event,
// with the keys they are filed under.

export interface AppendPayload {
  path: string;
  startIndex: number;
  previousWatchDigest: Digest | null;
  watchDigest: Digest | null;
  messages: Msg[];
  /** The session is shown in part, as a read of it says. */
  partial?: boolean;
  /** No messages: the session, shown in part, has grown past what the tab shows. */
  grown?: boolean;
}

export interface Tab {
  id: string;
  agent: Agent;
  project: string;
  path: string;
  title: string;
  messages: Msg[] | null;
  digest: Digest | null;
  loading: boolean;
  error: string | null;
  lastShown: number;
  /** Bumped on every read so a slower, older read cannot overwrite a newer one. */
  readSeq: number;
  /** A full re-read asked for by a change event is in flight. */
  forced: boolean;
  /** The session's source disappeared; the content stays as it was. */
  gone: boolean;
  /** The last read was cut short: the session is shown in part. */
  partial: boolean;
  /** Of a session shown in part, the number of its earliest entries left out (0: it is shown
   * up to the cut marker instead). */
  leftOut: number;
  /** The session, shown in part, has grown since it was read. */
  grown: boolean;
  /** Bumped whenever the messages are replaced, for views keyed on content. */
  version: number;
  /** Another page took the live watch this tab had: new entries no longer arrive. */
  unfollowed: boolean;
  /** Bumped when the user asks to follow the session again, which renews the watch. */
  follows: number;
  scrollTop: number;
  /** A message to bring into sight once the transcript is shown (where a search hit
   * matched); cleared when it has been. */
  focus: MessageFocus | null;
}

/** Names a message of a transcript: by its uuid where it has one, else by its index in the
 * messages a read gives. */
export interface MessageFocus {
  uuid: string | null;
  index: number;
}

/** The index of the message a focus names in `messages`, or null when it names none. */
export function focusedMessage(messages: readonly Msg[], focus: MessageFocus): number | null {
  if (focus.uuid) {
    // The index is the likeliest place; the uuid decides.
    if (messages[focus.index]?.uuid === focus.uuid) return focus.index;
    const at = messages.findIndex((m) => m.uuid === focus.uuid);
    if (at >= 0) return at;
  }
  return focus.index >= 0 && focus.index < messages.length ? focus.index : null;
}

/** The first of the drawn rows (`visible`: message indices, ascending) that shows message `mi`
 * or, when that one is hidden, the next one shown; null when none follows. */
export function rowAtOrAfter(visible: readonly number[], mi: number): number | null {
  let lo = 0;
  let hi = visible.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (visible[mid] < mi) lo = mid + 1;
    else hi = mid;
  }
  return lo < visible.length ? lo : null;
}

export interface Pane {
  tabs: string[];
  active: string | null;
}

export interface Layout {
  panes: Pane[];
  activePane: number;
}

export interface RowInfo {
  usage?: UsageSummary;
  lastPrompt?: string | null;
}

export const tabId = (agent: Agent, path: string) => agent + ":" + path;
export const ctxKey = (agent: Agent, project: string) => agent + ":" + project;
export const emptyLayout = (): Layout => ({ panes: [{ tabs: [], active: null }], activePane: 0 });
