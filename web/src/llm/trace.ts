import type { Digest, Msg } from "../model";

// The LLM trace of a session file as read_llm_trace answers it.

export interface TraceTool {
  id: string;
  name: string;
  arguments: unknown;
  status?: string;
}

export interface TraceCall {
  id: string;
  line: number;
  anchorLines: number[];
  anchorIds: string[];
  turnId: string | null;
  model: string | null;
  /** Indices into the trace's evidence. Several calls may name one item: an input that later
   * requests sent again is the item of the first request that sent it, whose line it keeps. */
  evidence: number[];
  gaps: string[];
  startedAtMs?: number;
  sequence?: number;
  response?: { text?: string; tools: TraceTool[] };
  previousToolsCallId?: string;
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

/** The call whose tool definitions apply to `call`, when that is another call of the trace. */
export function toolsSource(trace: Trace, call: TraceCall): TraceCall | null {
  const id = call.previousToolsCallId;
  if (id === undefined || id === call.id) return null;
  return trace.calls.find((c) => c.id === id) ?? null;
}

export interface Trace {
  calls: TraceCall[];
  evidence: TraceEvidence[];
  events: TraceEvent[];
  /** The session was too large to trace whole: what is shown stops where reading stopped. */
  partial?: boolean;
}

/** One file's trace, as the view shows it. */
export interface FileTrace {
  file: string;
  trace: Trace;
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
        done.push({ file, trace: answer });
        onFile([...done]);
      }
    }
  }

  cancel(): void {
    this.generation++;
  }
}
