import type { KeepItem } from "../json_pieces";
import { textPool, type Block, type Digest, type Msg } from "../model";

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
const NO_TOOLS: TraceTool[] = Object.freeze([]) as unknown as TraceTool[];

/** What the view keeps of a trace: each call cut to what is drawn of it, and the texts and
 * lists that call after call repeats (its model, its gaps, an input's scope, kind and label)
 * held once each rather than once a call. Given the session's messages of `file`, an input or
 * answer that is a message's text holds that message's text, not a second copy, and a tool's
 * result as a message holds it is written out when drawn (see shareText, shareResult). Items
 * are cut one by one (`item`, as the answer is parsed), or a whole answer at once (`keep`). */
export class TraceKeeper {
  private readonly once = textPool();
  private readonly gapLists = new Map<string, string[]>();
  private readonly byLine: Map<number, Msg> | null;
  private cut = { calls: 0, evidence: 0 };

  constructor(messages?: readonly Msg[] | null, file?: string) {
    this.byLine = messages && file ? messagesByLine(messages, file) : null;
  }

  /** What is kept of an item of the answer's list `member`: given parsed, or an input given as
   * its JSON text when it is a tool's result that a message holds (see evidenceText). */
  readonly item: KeepItem = Object.assign(
    (member: string, item: unknown): unknown => {
      if (typeof item !== "object" || item === null) return item;
      if (member === "calls") {
        this.cut.calls++;
        return this.call(item as TraceCall);
      }
      if (member === "evidence") {
        this.cut.evidence++;
        return this.evidence(item as TraceEvidence);
      }
      return item;
    },
    {
      text: (member: string, text: string): unknown => {
        if (member !== "evidence") return undefined;
        const kept = this.evidenceText(text);
        if (kept !== undefined) this.cut.evidence++;
        return kept;
      },
    },
  );

  /** An input as the answer writes it (its members in their one order, its text last), kept
   * without parsing its text when that text is a tool's result written out from a result
   * block of the message at its line: the longest inputs of a session are those, and the
   * message holds their words already. Undefined for any other. */
  private evidenceText(json: string): TraceEvidence | undefined {
    if (this.byLine === null) return undefined;
    // No string of the members before it holds an unescaped quote: the first is the key.
    const at = json.indexOf(',"text":"');
    if (at < 0 || !json.endsWith('"}')) return undefined;
    let head: Omit<TraceEvidence, "text">;
    try {
      head = JSON.parse(json.slice(0, at) + "}") as Omit<TraceEvidence, "text">;
    } catch {
      return undefined;
    }
    if (
      head.kind !== "toolResult" ||
      typeof head.line !== "number" ||
      typeof head.scope !== "string" ||
      typeof head.label !== "string"
    )
      return undefined;
    const m = this.byLine.get(head.line);
    if (!m) return undefined;
    const from = at + 9;
    const end = json.length - 2;
    return writtenResult(head, m, this.once, end - from, () => new Units(json, from, end, true)) ?? undefined;
  }

  /** The trace as kept, from an answer whose items `item` cut or did not. */
  keep(answer: Trace): Trace {
    const calls = this.cut.calls === answer.calls.length ? answer.calls : answer.calls.map((c) => this.call(c));
    const evidence =
      this.cut.evidence === answer.evidence.length ? answer.evidence : answer.evidence.map((e) => this.evidence(e));
    this.cut = { calls: 0, evidence: 0 };
    return { ...answer, calls, evidence };
  }

  private evidence(e: TraceEvidence): TraceEvidence {
    const { once } = this;
    const m = this.byLine?.get(e.line);
    if (m && e.kind === "toolResult") {
      const written = shareResult(e, m, once);
      if (written) return written;
    }
    return {
      line: e.line,
      scope: once(e.scope),
      kind: once(e.kind),
      label: once(e.label),
      text: this.text(m, e.text),
    };
  }

  /** `text` as the message `m` holds it, else held once for the whole trace: a turn's
   * settings or instructions go with every request of a long session, word for word, and an
   * answer's words are also the input that records them. */
  private text(m: Msg | undefined, text: string): string {
    return (m && shareText(m, text)) ?? this.once(text);
  }

  private call(c: TraceCall): TraceCall {
    const { once } = this;
    const call: TraceCall = {
      id: c.id,
      line: c.line,
      model: c.model === null ? null : once(c.model),
      evidence: c.evidence,
      gaps: c.gaps.length === 0 ? NO_GAPS : gapsOnce(this.gapLists, c.gaps, once),
    };
    if (c.startedAtMs !== undefined) call.startedAtMs = c.startedAtMs;
    if (c.response !== undefined) {
      const { text, tools } = c.response;
      const m = this.byLine?.get(c.line);
      const kept = tools.length === 0 ? NO_TOOLS : tools;
      call.response = text === undefined ? { tools: kept } : { text: this.text(m, text), tools: kept };
    }
    if (c.previousToolsCallId !== undefined) call.previousToolsCallId = c.previousToolsCallId;
    return call;
  }
}

/** The trace as the view keeps it (see TraceKeeper). */
export function keepTrace(answer: Trace, messages?: readonly Msg[] | null, file?: string): Trace {
  return new TraceKeeper(messages, file).keep(answer);
}

function gapsOnce(lists: Map<string, string[]>, gaps: string[], once: (s: string) => string): string[] {
  const key = gaps.join("\u0000");
  let kept = lists.get(key);
  if (kept === undefined) {
    kept = Object.freeze(gaps.map(once)) as string[];
    lists.set(key, kept);
  }
  return kept;
}

/** The messages of `file` by the line each begins at. */
function messagesByLine(messages: readonly Msg[], file: string): Map<number, Msg> {
  const byLine = new Map<number, Msg>();
  for (const m of messages) {
    const loc = m.sourceLocator;
    if (loc && loc.kind !== "codexProjection" && loc.path === file && typeof loc.line === "number")
      byLine.set(loc.line, m);
  }
  return byLine;
}

/** The text of a block of `m` that has the words of `text`, if one has: a text parsed from
 * the trace is a copy of its own, and the message holds the same words already. */
function shareText(m: Msg, text: string): string | null {
  for (const b of m.blocks) if (b.text === text) return b.text;
  return null;
}

// A tool's result sent to the model is the result block as the file holds it, written out
// in full: as long as the message's own text, which the session's transcript holds already.
function resultWritten(block: Block, isError: boolean): string {
  const written: Record<string, unknown> = { content: block.text };
  if (isError) written.is_error = true;
  written.tool_use_id = block.toolId;
  written.type = "tool_result";
  return JSON.stringify(written, null, 2);
}

/** An input that is a result block written out, holding the block rather than the text. */
class WrittenResult implements TraceEvidence {
  constructor(
    readonly line: number,
    readonly scope: string,
    readonly kind: string,
    readonly label: string,
    private readonly block: Block,
    private readonly isError: boolean,
  ) {}
  get text(): string {
    return resultWritten(this.block, this.isError);
  }
}

const SHORT_ESCAPES: Record<number, string> = { 8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r" };

/** The code units of a text one at a time, up to `end`: a string's own, or (`quoted`) those
 * that the body of a JSON string stands for, its escapes read. -1 at the end, -2 at an escape
 * that is none. */
class Units {
  constructor(
    private readonly s: string,
    private at: number,
    private readonly end: number,
    private readonly quoted: boolean,
  ) {}

  next(): number {
    if (this.at >= this.end) return -1;
    const c = this.s.charCodeAt(this.at++);
    if (!this.quoted || (c !== 0x5c && c !== 0x22)) return c;
    // A quote not escaped ends the string: what follows is no part of it.
    if (c === 0x22) return -2;
    const e = this.s.charCodeAt(this.at++);
    switch (e) {
      case 0x22:
      case 0x5c:
      case 0x2f:
        return e;
      case 0x62:
        return 8;
      case 0x66:
        return 12;
      case 0x6e:
        return 10;
      case 0x72:
        return 13;
      case 0x74:
        return 9;
      case 0x75: {
        let v = 0;
        for (let k = 0; k < 4; k++) {
          const h = this.s.charCodeAt(this.at++);
          const d =
            h >= 0x30 && h <= 0x39 ? h - 0x30 : (h | 0x20) >= 0x61 && (h | 0x20) <= 0x66 ? (h | 0x20) - 0x57 : -1;
          if (d < 0) return -2;
          v = v * 16 + d;
        }
        return v;
      }
      default:
        return -2;
    }
  }

  /** Whether the units that follow are those of `s`. */
  take(s: string): boolean {
    for (let i = 0; i < s.length; i++) if (this.next() !== s.charCodeAt(i)) return false;
    return true;
  }

  /** Whether the units that follow are `raw` quoted as JSON.stringify quotes it, without its
   * quotes. Nothing is written out to compare. */
  takeQuoted(raw: string): boolean {
    for (let i = 0; i < raw.length; i++) {
      const c = raw.charCodeAt(i);
      let escape: string | null = null;
      if (c === 0x22) escape = '\\"';
      else if (c === 0x5c) escape = "\\\\";
      else if (c < 0x20) escape = SHORT_ESCAPES[c] ?? "\\u" + c.toString(16).padStart(4, "0");
      else if (c >= 0xd800 && c <= 0xdfff) {
        const next = raw.charCodeAt(i + 1);
        if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          if (this.next() !== c || this.next() !== next) return false;
          i++;
          continue;
        }
        escape = "\\u" + c.toString(16);
      }
      if (escape === null ? this.next() !== c : !this.take(escape)) return false;
    }
    return true;
  }
}

/** Whether `units` are, to their end, what resultWritten writes of a result block of this
 * text and id. */
function isWritten(units: Units, raw: string, id: string, isError: boolean): boolean {
  return (
    units.take('{\n  "content": "') &&
    units.takeQuoted(raw) &&
    units.take(isError ? '",\n  "is_error": true,\n  "tool_use_id": "' : '",\n  "tool_use_id": "') &&
    units.takeQuoted(id) &&
    units.take('",\n  "type": "tool_result"\n}') &&
    units.next() === -1
  );
}

/** The input `e`, a tool's result, as an item that writes it out when drawn, when it is
 * written out exactly from a result block of `m` (the message at its line): its text is then
 * held once, by the message. Null when it is not. */
function shareResult(e: TraceEvidence, m: Msg, once: (s: string) => string): TraceEvidence | null {
  const { text } = e;
  return writtenResult(e, m, once, text.length, () => new Units(text, 0, text.length, false));
}

/** The same for an input whose text is not parsed yet: `units` gives it from the answer's
 * JSON, at most `length` characters. */
function writtenResult(
  e: Omit<TraceEvidence, "text">,
  m: Msg,
  once: (s: string) => string,
  length: number,
  units: () => Units,
): TraceEvidence | null {
  for (const b of m.blocks) {
    // Written out, a result is longer than its text.
    if (b.kind !== "tool_result" || typeof b.text !== "string" || !b.toolId || b.text.length >= length) continue;
    const isError = b.isError === true;
    if (!isWritten(units(), b.text, b.toolId, isError)) continue;
    return new WrittenResult(e.line, once(e.scope), once(e.kind), e.label, b, isError);
  }
  return null;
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

/** Reads a file's trace, each item of its lists cut by `keep` as it is parsed. */
type ReadTrace = (agent: string, path: string, keep: KeepItem) => Promise<unknown>;

/** Asks for the traces of a session's files, one file at a time. A newer load
 * supersedes an older one: its answers are dropped. A failing file shows nothing. */
export class TraceLoader {
  private generation = 0;
  constructor(private readonly read: ReadTrace) {}

  /** `messages`: the session's, whose texts the traces share (see keepTrace). */
  async load(
    agent: string,
    files: string[],
    onFile: (ft: FileTrace[]) => void,
    messages?: readonly Msg[] | null,
  ): Promise<void> {
    const gen = ++this.generation;
    const done: FileTrace[] = [];
    onFile([]);
    for (const file of files) {
      const keeper = new TraceKeeper(messages, file);
      let answer: unknown;
      try {
        answer = await this.read(agent, file, keeper.item);
      } catch {
        continue;
      }
      if (gen !== this.generation) return;
      if (isTrace(answer)) {
        done.push({ file, trace: keeper.keep(answer) });
        onFile([...done]);
      }
    }
  }

  cancel(): void {
    this.generation++;
  }
}
