// The one way the page talks to the backend. Two hosts carry the same
// protocol: the desktop window (custom schemes, messages injected by the host)
// and a browser on loopback (HTTP POST for commands, an event stream read
// through fetch for messages). Callers never see which one is in use.
//
// On loopback the access token arrives once, in the printed address. The page
// keeps it for the tab's session and sends it as a header with every request;
// it never becomes a cookie, which the browser would hand to every other
// service on 127.0.0.1.

export type Unlisten = () => void;

type HostMessage =
  | { seq: number; kind: "hello" }
  | { seq: number; kind: "event"; event: string; payload: unknown }
  | { seq: number; kind: "channel"; channel: number; payload: unknown }
  // The desktop window was asked to close; the host reads the answer of the dispatch.
  | { kind: "close" };

type Transport = "desktop" | "browser";

const DESKTOP_IPC = "fennelwick-ipc://localhost/";
const READY_TIMEOUT_MS = 10000;
const RECONNECT_MS = 1000;
// How often a call is sent while the loopback server answers that it is full.
const BUSY_TRIES = 10;
const BUSY_WAIT_MAX_MS = 30000;
const TOKEN_KEY = "fwk:access-token";

interface TokenStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/**
 * The root under which the page's own files are served, read from the address of
 * a script of the page (the build puts every script in "assets/"): "/", or the
 * root that the loopback server gives the page it serves to the token holder.
 * There the page's files, and the page itself on a reload, are served as the
 * token holder's, however many connections other local processes hold.
 */
export function pageRoot(moduleUrl: string): string {
  let path: string;
  try {
    path = new URL(moduleUrl).pathname;
  } catch {
    return "/";
  }
  const at = path.lastIndexOf("/assets/");
  return at < 0 ? "/" : path.slice(0, at + 1);
}

/**
 * The access token of this tab: taken from the address's `token` parameter
 * (and kept in `store`), else the one kept earlier. `cleanUrl` is where the
 * address must go so the token leaves the location bar and the history: always
 * the page's root, whatever path the address named.
 */
export function takeToken(
  search: string,
  store: TokenStore | null,
  root: string = "/",
): { token: string | null; cleanUrl: string | null } {
  const fromUrl = new URLSearchParams(search).get("token");
  if (fromUrl) {
    try {
      store?.setItem(TOKEN_KEY, fromUrl);
    } catch {
      // Storage refused (private mode, quota): the token lives in memory only.
    }
    return { token: fromUrl, cleanUrl: root };
  }
  let kept: string | null = null;
  try {
    kept = store?.getItem(TOKEN_KEY) ?? null;
  } catch {
    kept = null;
  }
  return { token: kept, cleanUrl: null };
}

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

function detectTransport(): Transport | null {
  if (typeof location === "undefined") return null;
  if (location.protocol === "fennelwick:") return "desktop";
  if (location.protocol === "http:") return "browser";
  return null;
}

const transport = detectTransport();

function sessionStore(): TokenStore | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

const root = pageRoot(import.meta.url);

/** The address of one of the page's own files, e.g. "app-icon.png". */
export function pageFile(name: string): string {
  return root + name;
}

let accessToken: string | null = null;
if (transport === "browser") {
  const taken = takeToken(location.search, sessionStore(), root);
  accessToken = taken.token;
  if (taken.cleanUrl !== null && typeof history !== "undefined") history.replaceState(null, "", taken.cleanUrl);
}

function authHeaders(): Record<string, string> {
  return accessToken ? { Authorization: `Bearer ${accessToken}` } : {};
}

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

let closeHandler: (() => boolean) | null = null;

/**
 * Answers the desktop window's close requests while the page holds something the user
 * has not saved: `handler` returns true when it keeps the window open (it then asks the
 * user, and closes the window itself through `window_exit_app` if told to), false when
 * the window may close now. One handler at a time; without one every close goes ahead.
 */
export function onCloseRequest(handler: () => boolean): Unlisten {
  closeHandler = handler;
  return () => {
    if (closeHandler === handler) closeHandler = null;
  };
}

/** The page's answer to a close request: whether it keeps the window open. A failing
 * handler lets the window close, so that a broken page never traps the user. */
function answerClose(): boolean {
  if (!closeHandler) return false;
  try {
    return closeHandler() === true;
  } catch (err) {
    console.error("fennelwick: close handler failed", err);
    return false;
  }
}

/** Entry point of every backend-to-page message (events, channel messages, close
 * requests). Only a close request has an answer: whether the window stays open. */
export function dispatch(message: HostMessage): boolean | undefined {
  if (!message || typeof message !== "object") return;
  if (message.kind === "close") return answerClose();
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
let streamStarted = false;
let lastEventId: string | null = null;

function ensureEventStream(): void {
  if (transport !== "browser" || streamStarted) return;
  streamStarted = true;
  void runEventStream();
}

// The stream is a fetch whose body never ends: it can carry the token in a
// header, which EventSource cannot. When it ends or fails it is opened again,
// resuming after the last message it delivered.
async function runEventStream(): Promise<void> {
  for (;;) {
    try {
      const headers: Record<string, string> = { ...authHeaders(), Accept: "text/event-stream" };
      if (lastEventId !== null) headers["Last-Event-ID"] = lastEventId;
      const response = await fetch("/events", { headers, cache: "no-store", credentials: "omit" });
      if (response.ok && response.body) {
        const reader = new EventStreamReader();
        const decoder = new TextDecoder();
        const body = response.body.getReader();
        for (;;) {
          const { done, value } = await body.read();
          if (done) break;
          for (const m of reader.feed(decoder.decode(value, { stream: true }))) {
            if (m.id !== null) lastEventId = m.id;
            let parsed: HostMessage;
            try {
              parsed = JSON.parse(m.data) as HostMessage;
            } catch {
              continue;
            }
            dispatch(parsed);
          }
        }
      }
    } catch {
      // A refused or broken stream is opened again below.
    }
    await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
  }
}

/**
 * Sends a request with `send`, and again after the wait that the server asks for while it
 * answers 503 with Retry-After (it is full for now and did not run the request): `tries`
 * sends at most. Any other answer, or a 503 that names no wait, is returned as it is.
 */
export async function sendRetrying(
  send: () => Promise<Response>,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  tries: number = BUSY_TRIES,
): Promise<Response> {
  for (let attempt = 1; ; attempt++) {
    const response = await send();
    if (response.status !== 503 || attempt >= tries) return response;
    // The door names whole seconds; a date, or nothing, is not its own busy answer.
    const retryAfter = response.headers.get("Retry-After") ?? "";
    if (!/^\d{1,6}$/.test(retryAfter)) return response;
    const seconds = Number(retryAfter);
    await response.body?.cancel();
    await wait(Math.min(seconds * 1000, BUSY_WAIT_MAX_MS));
  }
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
    // desktop IPC scheme, which is why the token header goes only to the
    // loopback host); the backend reads it as JSON either way.
    const body = JSON.stringify(args ?? {});
    const send = () =>
      fetch(url, {
        method: "POST",
        body,
        headers: transport === "browser" ? authHeaders() : {},
        credentials: "omit",
        cache: "no-store",
      });
    response = transport === "browser" ? await sendRetrying(send) : await send();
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
    __fennelwickDispatch?: (message: HostMessage) => boolean | undefined;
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
