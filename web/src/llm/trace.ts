import { textPool, type Digest, type Msg } from "../model";

// The LLM trace of a session file as read_llm_trace answers it.

export interface TraceTool {
  id: string;
  name: string;
  arguments: unknown;
  status?: string;
}

/** What the view keeps of a call: what its row and its opened body draw. The answer also
 * names the lines and ids by which each call was found, its turn and its place in the
 * file's order (`anchorLines`, `anchorIds`, `turnId`, `sequence`), which nothing here draws: with a few hundred
 * thousand calls, a list keeps what a row needs, not the whole answer (see keepTrace). */
export interface TraceCall {
  id: string;
  line: number;
  model: string | null;
  /** Indices into the trace's evidence. Several calls may name one item: an input that later
   * requests sent again is the item of the first request that sent it, whose line it keeps. */
  evidence: number[];
  gaps: string[];
  startedAtMs?: number;
  response?: { text?: string; tools: TraceTool[] };
  previousToolsCallId?: string;
}

const NO_GAPS: string[] = Object.freeze([]) as unknown as string[];

/** The trace as the view keeps it: each call cut to what is drawn of it, and the texts that
 * call after call repeats (its model, its gaps) held once each rather than once a call. */
export function keepTrace(answer: Trace): Trace {
  const once = textPool();
  const calls = answer.calls.map((c): TraceCall => {
    const call: TraceCall = {
      id: c.id,
      line: c.line,
      model: c.model === null ? null : once(c.model),
      evidence: c.evidence,
      gaps: c.gaps.length === 0 ? NO_GAPS : c.gaps.map(once),
    };
    if (c.startedAtMs !== undefined) call.startedAtMs = c.startedAtMs;
    if (c.response !== undefined) call.response = c.response;
    if (c.previousToolsCallId !== undefined) call.previousToolsCallId = c.previousToolsCallId;
    return call;
  });
  return { ...answer, calls };
}

export interface TraceEvidence {
  line: number;
  scope: string;
  kind: string;
  label: string;
  text: string;
}

export interface BackgroundChange {
  line: number;
  kind: string;
  label: string;
  value?: string;
  delta?: string;
}

export type TraceEvent =
  | { kind: "compaction"; line: number; turnId?: string; summary?: { line: number; text: string } }
  | { kind: "background"; line: number; turnId?: string; initial: boolean; changes: BackgroundChange[] };

/** How a background change reads: a full value, a delta appended to the last value, or the
 * removal of the item. */
export function changeKind(c: BackgroundChange): "value" | "delta" | "removed" {
  if (c.value !== undefined) return "value";
  if (c.delta !== undefined) return "delta";
  return "removed";
}

// The first call of each id, per trace: a lookup per drawn card must not walk every call.
const firstCalls = new WeakMap<Trace, Map<string, number>>();

function firstCallOf(trace: Trace, id: string): number {
  let ids = firstCalls.get(trace);
  if (!ids) {
    ids = new Map();
    trace.calls.forEach((c, i) => {
      if (!ids!.has(c.id)) ids!.set(c.id, i);
    });
    firstCalls.set(trace, ids);
  }
  return ids.get(id) ?? -1;
}

/** The index of the call whose tool definitions apply to `call`, when that is another
 * call of the trace; -1 otherwise. */
export function toolsSourceIndex(trace: Trace, call: TraceCall): number {
  const id = call.previousToolsCallId;
  if (id === undefined || id === call.id) return -1;
  return firstCallOf(trace, id);
}

/** The call whose tool definitions apply to `call`, when that is another call of the trace. */
export function toolsSource(trace: Trace, call: TraceCall): TraceCall | null {
  const i = toolsSourceIndex(trace, call);
  return i < 0 ? null : trace.calls[i];
}

/** The inputs `call` sent, in order. Calls refer to evidence items of the trace, so an
 * item sent by several calls is one object shared by all of them. */
export function callEvidence(trace: Trace, call: TraceCall): TraceEvidence[] {
  const out: TraceEvidence[] = [];
  for (const i of call.evidence) {
    const item = trace.evidence[i];
    if (item) out.push(item);
  }
  return out;
}

export interface Trace {
  calls: TraceCall[];
  evidence: TraceEvidence[];
  events: TraceEvent[];
  /** The session was too large to trace whole: what is shown stops where reading stopped. */
  partial?: boolean;
  /** Partial, and what is shown is the session's newest part, from where the session reader
   * shows it. */
  newestPart?: boolean;
}

/** One file's trace, as the view shows it. */
export interface FileTrace {
  file: string;
  trace: Trace;
}

/** One row of the view, naming what it draws by position: a view of any length is a
 * list of these, and only the rows in sight are drawn. */
export type TraceRow =
  | { kind: "file"; file: number }
  | { kind: "none"; file: number }
  | { kind: "call"; file: number; call: number }
  | { kind: "background"; file: number; event: number }
  | { kind: "compaction"; file: number; event: number };

export interface TraceRows {
  rows: TraceRow[];
  /** The row of each file's first call: call `c` of file `f` is row `firstCall[f] + c`. */
  firstCall: number[];
}

/** The rows of the traces of a session's files, in the order the view shows them: per
 * file its name, its calls (or a word that it has none), its background changes, then
 * its compactions. */
export function traceRows(traces: FileTrace[]): TraceRows {
  const rows: TraceRow[] = [];
  const firstCall: number[] = [];
  traces.forEach(({ trace }, file) => {
    rows.push({ kind: "file", file });
    if (trace.calls.length === 0) rows.push({ kind: "none", file });
    firstCall.push(rows.length);
    for (let call = 0; call < trace.calls.length; call++) rows.push({ kind: "call", file, call });
    trace.events.forEach((e, event) => {
      if (e.kind === "background") rows.push({ kind: "background", file, event });
    });
    trace.events.forEach((e, event) => {
      if (e.kind === "compaction") rows.push({ kind: "compaction", file, event });
    });
  });
  return { rows, firstCall };
}

/** The files behind a session's messages, in order of first mention: each message's
 * source file (not Codex projections), the session path when it is a JSONL file, and a
 * "codex://" session path when nothing else was found. */
export function traceFiles(messages: Msg[] | null, path: string): string[] {
  const files: string[] = [];
  const add = (f: string) => {
    if (!files.includes(f)) files.push(f);
  };
  for (const m of messages ?? []) {
    const loc = m.sourceLocator;
    if (loc && loc.kind !== "codexProjection" && loc.path) add(loc.path);
  }
  const lower = path.toLowerCase();
  if (path.startsWith("/") && (lower.endsWith(".jsonl") || lower.endsWith(".jsonl.zst"))) add(path);
  if (files.length === 0 && path.startsWith("codex://")) add(path);
  return files;
}

/** What a change of the asked-for trace depends on. */
export function traceKey(agent: string, path: string, files: string[], digest: Digest | null): string {
  return JSON.stringify([agent, path, files, digest]);
}

function isTrace(v: unknown): v is Trace {
  const t = v as Trace;
  return !!t && Array.isArray(t.calls) && Array.isArray(t.evidence) && Array.isArray(t.events);
}

type ReadTrace = (agent: string, path: string) => Promise<unknown>;

/** Asks for the traces of a session's files, one file at a time. A newer load
 * supersedes an older one: its answers are dropped. A failing file shows nothing. */
export class TraceLoader {
  private generation = 0;
  constructor(private readonly read: ReadTrace) {}

  async load(agent: string, files: string[], onFile: (ft: FileTrace[]) => void): Promise<void> {
    const gen = ++this.generation;
    const done: FileTrace[] = [];
    onFile([]);
    for (const file of files) {
      let answer: unknown;
      try {
        answer = await this.read(agent, file);
      } catch {
        continue;
      }
      if (gen !== this.generation) return;
      if (isTrace(answer)) {
        done.push({ file, trace: keepTrace(answer) });
        onFile([...done]);
      }
    }
  }

  cancel(): void {
    this.generation++;
  }
}
