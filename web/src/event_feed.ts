// The backend's event stream, read once for all the tabs of a browser. A browser opens at
// most six connections to one host and port, and a stream holds one for as long as it is
// open: one stream per tab would leave the sixth tab, and every command of every tab,
// waiting for ever. So the tabs of one browser share one stream, read by a shared worker
// (event_worker.ts) that hands every message to every tab in order; a tab that cannot
// start that worker reads a stream of its own through the same hub.
//
// This module is loaded by the worker as well as by the page: it touches nothing of
// either beyond `fetch`.

/** A backend-to-page message as the stream carries it. */
export type HostMessage =
  | { seq: number; kind: "hello"; lost?: boolean }
  | { seq: number; kind: "event"; event: string; payload: unknown }
  | { seq: number; kind: "channel"; channel: number; payload: unknown }
  // The desktop window was asked to close; the host reads the answer of the dispatch.
  | { kind: "close" };

/** What the hub tells each tab. */
export type FeedNote =
  // The stream is open and every message after `seq` will follow; `lost`: messages
  // before it are gone for good (the backend no longer keeps them), so what they would
  // have told must be read afresh.
  | { t: "open"; seq: number; lost: boolean }
  | { t: "msg"; m: HostMessage }
  // The stream could not reach the backend.
  | { t: "down" }
  // The hub serves another access token (a tab of an earlier launch on the same port).
  | { t: "refused" };

/** What a tab tells the hub. */
export type TabNote = { t: "join"; token: string } | { t: "leave" };

export const RECONNECT_MS = 1000;

/** One message of an event stream: its id (when it named one) and its data. */
export interface StreamMessage {
  id: string | null;
  data: string;
}

/**
 * Reads the text/event-stream format incrementally: feed it text as it
 * arrives, it answers the messages completed so far. Comments and fields
 * other than `id` and `data` are ignored.
 */
export class EventStreamReader {
  private pending = "";
  private data: string[] = [];
  private id: string | null = null;

  feed(text: string): StreamMessage[] {
    const buf = this.pending + text;
    const out: StreamMessage[] = [];
    let pos = 0;
    for (;;) {
      const lf = buf.indexOf("\n", pos);
      const cr = buf.indexOf("\r", pos);
      const nl = cr >= 0 && (lf < 0 || cr < lf) ? cr : lf;
      if (nl < 0) break;
      // A "\r" at the end may be the first half of "\r\n".
      if (nl === cr && nl + 1 === buf.length) break;
      const line = buf.slice(pos, nl);
      pos = nl + (nl === cr && buf[nl + 1] === "\n" ? 2 : 1);
      if (line === "") {
        if (this.data.length > 0) out.push({ id: this.id, data: this.data.join("\n") });
        this.data = [];
        this.id = null;
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "data") this.data.push(value);
      else if (field === "id" && !value.includes("\0")) this.id = value;
    }
    this.pending = buf.slice(pos);
    return out;
  }
}

/** How a stream ended: it was open and ended (or broke), the backend refused it, or
 * it could not reach the backend at all. */
export type StreamEnd = "ended" | "refused" | "unreachable";

/** Reads one event stream from its first message on; the messages go to `onMessage`
 * with their ids. */
export type Connect = (
  token: string,
  after: number | null,
  onMessage: (message: HostMessage, id: number | null) => void,
  signal: AbortSignal,
) => Promise<StreamEnd>;

/** The stream is a fetch whose body never ends: it can carry the token in a header,
 * which EventSource cannot. */
export const fetchStream: Connect = async (token, after, onMessage, signal) => {
  const headers: Record<string, string> = { Authorization: `Bearer ${token}`, Accept: "text/event-stream" };
  if (after !== null) headers["Last-Event-ID"] = String(after);
  let response: Response;
  try {
    response = await fetch("/events", { headers, cache: "no-store", credentials: "omit", signal });
  } catch {
    return signal.aborted ? "ended" : "unreachable";
  }
  if (!response.ok || !response.body) {
    await response.body?.cancel().catch(() => {});
    return "refused";
  }
  const reader = new EventStreamReader();
  const decoder = new TextDecoder();
  const body = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await body.read();
      if (done) break;
      for (const m of reader.feed(decoder.decode(value, { stream: true }))) {
        let parsed: HostMessage;
        try {
          parsed = JSON.parse(m.data) as HostMessage;
        } catch {
          continue;
        }
        const id = m.id !== null && /^\d{1,15}$/.test(m.id) ? Number(m.id) : null;
        onMessage(parsed, id);
      }
    }
  } catch {
    // A broken stream is opened again by the hub.
  }
  return "ended";
};

/** Where the hub's notes to one tab go. */
export interface FeedPort {
  postMessage(note: FeedNote): void;
}

/**
 * Reads the stream for every tab that joined and hands each message to each of them, in
 * order, once. A stream that ends is opened again after the last message handed on, so a
 * break costs nothing; when the backend no longer holds what followed, the tabs hear it.
 * The stream stays open while some tab is joined.
 */
export class FeedHub {
  private readonly ports = new Set<FeedPort>();
  private token: string | null = null;
  private open = false;
  private running: AbortController | null = null;

  /** `lastSeq`: the last message handed on before (0: none). */
  constructor(
    private readonly connect: Connect = fetchStream,
    private readonly wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
    private lastSeq = 0,
  ) {}

  join(port: FeedPort, token: string): void {
    if (this.token !== null && token !== this.token) {
      port.postMessage({ t: "refused" });
      return;
    }
    this.token = token;
    this.ports.add(port);
    if (this.open) port.postMessage({ t: "open", seq: this.lastSeq, lost: false });
    if (!this.running) void this.run();
  }

  leave(port: FeedPort): void {
    this.ports.delete(port);
    if (this.ports.size === 0) this.running?.abort();
  }

  /** Tabs joined now (for tests and the worker's bookkeeping). */
  get size(): number {
    return this.ports.size;
  }

  private tell(note: FeedNote): void {
    for (const port of this.ports) port.postMessage(note);
  }

  private async run(): Promise<void> {
    const control = new AbortController();
    this.running = control;
    try {
      while (!control.signal.aborted && this.token !== null) {
        const end = await this.connect(
          this.token,
          this.lastSeq > 0 ? this.lastSeq : null,
          (message, id) => this.take(message, id),
          control.signal,
        );
        this.open = false;
        if (control.signal.aborted) break;
        if (end === "unreachable") this.tell({ t: "down" });
        await this.wait(RECONNECT_MS);
      }
    } finally {
      this.open = false;
      if (this.running === control) this.running = null;
    }
    // A tab that joined while the stream was being let go gets a stream again.
    if (this.ports.size > 0 && !this.running) void this.run();
  }

  private take(message: HostMessage, id: number | null): void {
    if (!message || typeof message !== "object") return;
    if (message.kind === "hello") {
      // The hello's id is where the stream starts: the resume point, or the backend's
      // newest message for a fresh stream (nothing before it is any tab's concern).
      if (id !== null && id > this.lastSeq) this.lastSeq = id;
      this.open = true;
      this.tell({ t: "open", seq: this.lastSeq, lost: message.lost === true });
      return;
    }
    if (!("seq" in message) || typeof message.seq !== "number") return;
    if (message.seq <= this.lastSeq) return;
    this.lastSeq = message.seq;
    this.tell({ t: "msg", m: message });
  }
}
