// The one way the page talks to the backend. Two hosts carry the same
// protocol: the desktop window (custom schemes, messages injected by the host)
// and a browser on loopback (HTTP POST for commands, Server-Sent Events for
// messages). Callers never see which one is in use.

export type Unlisten = () => void;

type HostMessage =
  | { seq: number; kind: "hello" }
  | { seq: number; kind: "event"; event: string; payload: unknown }
  | { seq: number; kind: "channel"; channel: number; payload: unknown };

type Transport = "desktop" | "browser";

const DESKTOP_IPC = "fennelwick-ipc://localhost/";
const READY_TIMEOUT_MS = 10000;

function detectTransport(): Transport | null {
  if (typeof location === "undefined") return null;
  if (location.protocol === "fennelwick:") return "desktop";
  if (location.protocol === "http:") return "browser";
  return null;
}

const transport = detectTransport();

const listeners = new Map<string, Set<(payload: unknown) => void>>();
const channels = new Map<number, Channel<never>>();
let nextChannelId = 1;
let lastSeq = 0;

/** True when the page runs inside one of the Fennelwick hosts. */
export function hasBridge(): boolean {
  return transport !== null;
}

/**
 * A per-call message stream. Pass the instance as a command argument; the
 * backend then sends messages to `onmessage` until the page drops it.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<never>);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

/** Registers a handler for an event sent to the main window. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as (payload: unknown) => void;
  set.add(h);
  ensureEventStream();
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(h);
    if (current.size === 0) listeners.delete(event);
  };
}

function deliver(fn: () => void): void {
  try {
    fn();
  } catch (err) {
    console.error("fennelwick: message handler failed", err);
  }
}

/** Entry point of every backend-to-page message (events, channel messages). */
export function dispatch(message: HostMessage): void {
  if (!message || typeof message !== "object") return;
  if (message.kind === "hello") {
    resolveReady();
    return;
  }
  if (typeof message.seq === "number") {
    // A reconnecting event stream must not deliver a message twice.
    if (message.seq <= lastSeq) return;
    lastSeq = message.seq;
  }
  if (message.kind === "event") {
    const set = listeners.get(message.event);
    if (!set) return;
    for (const handler of [...set]) deliver(() => handler(message.payload));
  } else if (message.kind === "channel") {
    const channel = channels.get(message.channel);
    if (channel) deliver(() => (channel.onmessage as (m: unknown) => void)(message.payload));
  }
}

let resolveReady: () => void = () => {};
const ready: Promise<void> = new Promise((resolve) => {
  resolveReady = resolve;
});
let eventSource: EventSource | null = null;

function ensureEventStream(): void {
  if (transport !== "browser" || eventSource) return;
  eventSource = new EventSource("/events");
  eventSource.onmessage = (ev: MessageEvent<string>) => {
    let parsed: HostMessage;
    try {
      parsed = JSON.parse(ev.data) as HostMessage;
    } catch {
      return;
    }
    dispatch(parsed);
  };
}

function failure(text: string): string {
  if (text.length === 0) return "Request failed";
  try {
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === "string" ? parsed : text;
  } catch {
    return text;
  }
}

/**
 * Calls a backend command with one object of arguments. Resolves with the
 * command's JSON value, rejects with its error message (a string).
 */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (transport === null) throw "Fennelwick backend is not available";
  let url: string;
  if (transport === "desktop") {
    url = DESKTOP_IPC + encodeURIComponent(command);
  } else {
    // Commands and messages travel on different connections: wait until the
    // message stream is open so no event sent in answer to a call is lost.
    ensureEventStream();
    // A stream that cannot open must not stall every command: after a while
    // calls go ahead and only events sent meanwhile may be missed.
    await Promise.race([ready, new Promise((resolve) => setTimeout(resolve, READY_TIMEOUT_MS))]);
    url = "/ipc/" + encodeURIComponent(command);
  }
  let response: Response;
  try {
    // A plain-text body keeps the request simple (no CORS preflight on the
    // desktop IPC scheme); the backend reads it as JSON either way.
    response = await fetch(url, {
      method: "POST",
      body: JSON.stringify(args ?? {}),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
  const text = await response.text();
  if (!response.ok) throw failure(text);
  if (text.length === 0) return null as T;
  return JSON.parse(text) as T;
}

declare global {
  interface Window {
    __fennelwickDispatch?: (message: HostMessage) => void;
    __fennelwickBridge?: {
      invoke: typeof invoke;
      listen: typeof listen;
      Channel: typeof Channel;
    };
  }
}

if (transport !== null && typeof window !== "undefined") {
  window.__fennelwickDispatch = dispatch;
  // The end-to-end tests drive the backend through the same bridge the
  // screens use.
  window.__fennelwickBridge = Object.freeze({ invoke, listen, Channel });
  if (transport === "browser") ensureEventStream();
}
