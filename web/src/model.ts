import { t as text } from "./i18n";

// Shapes of the records the backend answers with. Only the fields the page
// reads are typed strictly; everything arrives as parsed JSON.

export type Agent = "claude" | "codex";

export type Digest = number[];

export interface TranscriptLocator {
  kind: "jsonl" | "zstdJsonl" | "codexProjection";
  path: string;
  line?: number;
  threadId?: string;
  turnId?: string;
  itemId?: string;
  ordinal?: number;
}

export interface QuestionReply {
  toolName: string;
  callId: string;
  index: number;
  question: string;
  answer: string;
  linked: boolean;
}

export interface DiffLine {
  kind: "add" | "del" | "ctx" | string;
  oldNo: number | null;
  newNo: number | null;
  text: string;
}

export interface DiffHunk {
  oldStart: number;
  newStart: number;
  lines: DiffLine[];
}

export interface PiTodoSummary {
  completed: number;
  total: number;
  tasks: { subject: string; status: string }[];
}

export type BlockKind =
  | "text"
  | "thinking"
  | "tool_use"
  | "tool_result"
  | "image"
  | "file"
  | "agent_event"
  | "question_reply"
  | "system_event";

export interface Block {
  blockId: string;
  kind: BlockKind | string;
  text: string | null;
  toolName: string | null;
  toolInput: string | null;
  toolId: string | null;
  codeModeParentId?: string;
  exitCode?: number;
  mcpService?: string;
  mcpApp?: string;
  questionReply?: QuestionReply;
  thinkingUnavailable?: boolean;
  agentAuthor?: string;
  agentActivity?: string;
  childThreadIds?: string[];
  isError: boolean;
  filePath: string | null;
  fileChangeType?: string;
  isDir?: boolean;
  diff: DiffHunk[] | null;
  imageSrc: string | null;
  imageUnavailable?: boolean;
  inlinePlaceholder?: string;
  piTodoSummary?: PiTodoSummary;
}

export type MetaKind = "compact" | "meta" | "task-notification" | "system" | "command-output" | "teammate-message";

/** What a message says in no one's words but the program's: the page words it from its kind
 * and the values its sentence names (the thread a fork came from, a session's name, what a review looked at). */
export interface Note {
  kind: "inherited" | "forked" | "renamed" | "reviewStarted" | "reviewFinished" | string;
  values: Record<string, string>;
}

export interface Msg {
  msgId: string;
  uuid: string | null;
  role: "user" | "assistant" | string;
  timestamp: string | null;
  model: string | null;
  turnId?: string;
  parentUuid?: string;
  phase?: string;
  sourceLocator?: TranscriptLocator;
  sidechain: boolean;
  blocks: Block[];
  metaKind?: MetaKind | string;
  note?: Note;
}

export interface SessionTranscript {
  schemaVersion: number;
  agent: string;
  path: string;
  messages: Msg[];
  watchDigest?: Digest;
  matchedMessageCount?: number;
  /** The backend cut the session short: its messages end with the cut marker, or, when
   * `leftOut` is given, begin with it. */
  partial?: boolean;
  /** Of a session shown in part: how many of its earliest entries are left out (its newest
   * part is shown). */
  leftOut?: number;
}

export interface ProjectInfo {
  dirName: string;
  displayPath: string;
  sessionCount: number;
  lastModified: number;
  exists: boolean;
  bookmarked: boolean;
  parentDirName?: string;
  worktreeName?: string;
}

export interface SessionMeta {
  id: string;
  fileName: string;
  path: string;
  title: string;
  cwd: string | null;
  created: string | null;
  modified: number;
  size: number;
  messageCount: number;
  codexInternal: boolean;
  /** The thread a Codex fork was forked from. */
  codexForkedFrom?: string;
  codexArchived: boolean;
}

export interface SessionPage {
  total: number;
  sessions: SessionMeta[];
}

export interface UsageSummary {
  inputTokens: number;
  outputTokens: number;
  cacheCreationInputTokens: number;
  cacheCreation1hInputTokens: number;
  cacheReadInputTokens: number;
  reasoningOutputTokens: number;
  total: number;
}

export function sameDigest(a: Digest | null | undefined, b: Digest | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Accepts a read answer only when it is the version this page understands and
 * comes from the agent that was asked; anything else is refused whole. */
export function checkTranscript(value: unknown, agent: string): SessionTranscript {
  const t = value as SessionTranscript | null;
  if (!t || typeof t !== "object" || t.schemaVersion !== 1 || t.agent !== agent || !Array.isArray(t.messages)) {
    throw new Error(text("error.unsupportedTranscript"));
  }
  // A long session's messages name the same file, model, role and kinds one after another,
  // and each names its parent and turn by another's id: each text kept once.
  const once = textPool();
  const kept = (v: unknown) => (typeof v === "string" ? once(v) : v);
  for (const m of t.messages) {
    m.uuid = kept(m.uuid) as string | null;
    m.role = kept(m.role) as string;
    m.model = kept(m.model) as string | null;
    if (m.turnId !== undefined) m.turnId = kept(m.turnId) as string;
    if (m.parentUuid !== undefined) m.parentUuid = kept(m.parentUuid) as string;
    if (m.phase !== undefined) m.phase = kept(m.phase) as string;
    const loc = m.sourceLocator;
    if (loc) {
      loc.kind = kept(loc.kind) as TranscriptLocator["kind"];
      loc.path = kept(loc.path) as string;
    }
    if (Array.isArray(m.blocks))
      for (const b of m.blocks) {
        b.blockId = kept(b.blockId) as string;
        b.kind = kept(b.kind) as string;
        b.toolName = kept(b.toolName) as string | null;
      }
  }
  return t;
}

/** Hands back one instance of each text it is given. A text parsed from an answer is a
 * copy of its own each time it occurs, and some repeat from record to record. */
export function textPool(): (s: string) => string {
  const texts = new Map<string, string>();
  return (s) => {
    const kept = texts.get(s);
    if (kept !== undefined) return kept;
    texts.set(s, s);
    return s;
  };
}
