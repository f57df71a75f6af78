// The one way the page talks to the backend. Two hosts carry the same
// protocol: the desktop window (custom schemes, messages injected by the host)
// and a browser on loopback (HTTP POST for commands, an event stream read
// through fetch for messages). Callers never see which one is in use.
//
// On loopback the access token arrives once, in the printed address. The page
// keeps it for the tab's session and sends it as a header with every request;
// it never becomes a cookie, which the browser would hand to every other
// service on 127.0.0.1.
//
// A browser opens only a few connections to one address, and an event stream holds one
// for as long as it is open: the tabs of the page in one browser share one stream (see
// event_feed.ts), and a tab whose requests cannot get through says so (see link.ts).

import { FeedHub, type FeedNote, type HostMessage } from "./event_feed";
import { JsonPieces, type KeepItem } from "./json_pieces";
import { LinkMonitor, type LinkState, type Outcome } from "./link";

export type Unlisten = () => void;
export type { LinkState } from "./link";

type Transport = "desktop" | "browser";

const DESKTOP_IPC = "fennelwick-ipc://localhost/";
const READY_TIMEOUT_MS = 10000;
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

// Any answer to a small request for one of the page's own files shows that requests
// get through (see link.ts).
async function probeLink(): Promise<Outcome> {
  try {
    await fetch(pageFile("app-icon.png"), { method: "HEAD", cache: "no-store", credentials: "omit" });
    return "answered";
  } catch {
    return "unreachable";
  }
}

const link = new LinkMonitor(probeLink);

/** Whether the page's requests reach the backend (always "ok" on the desktop). */
export function linkState(): LinkState {
  return link.state;
}

/** Calls `fn` whenever `linkState()` changes. */
export function watchLink(fn: (state: LinkState) => void): Unlisten {
  return link.subscribe(fn);
}

/**
 * Channel identities. Every tab of a browser hears every channel message (the backend
 * sends them to the one window it knows), so a tab's identities must be no other tab's:
 * each page counts up from a random start of its own, in the range that a JavaScript
 * number holds exactly.
 */
export class ChannelIds {
  private base = 0;
  private count: number;

  /** `span`: the identities counted from one start (2^24; a test uses fewer). */
  constructor(
    private readonly random: () => number = randomFraction,
    private readonly span = 2 ** 24,
  ) {
    this.count = span;
  }

  next(): number {
    if (this.count >= this.span) {
      // 2^29 starts of 2^24 identities each: below 2^53, and never 0.
      this.base = (1 + Math.floor(this.random() * (2 ** 29 - 1))) * 2 ** 24;
      this.count = 0;
    }
    return this.base + this.count++;
  }
}

function randomFraction(): number {
  if (typeof crypto !== "undefined" && typeof crypto.getRandomValues === "function") {
    return crypto.getRandomValues(new Uint32Array(1))[0] / 2 ** 32;
  }
  return Math.random();
}

const listeners = new Map<string, Set<(payload: unknown) => void>>();
const channels = new Map<number, Channel<never>>();
const channelIds = new ChannelIds();
let lastSeq = 0;

/**
 * The name of the page's own event that says the event stream lost messages for good
 * (the backend keeps only a bounded tail of them for a stream that comes back): whatever
 * they would have told must be read afresh. It carries no payload.
 */
export const MISSED_EVENT = "fennelwick:missed";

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
    this.id = channelIds.next();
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
    if (message.lost === true) deliverEvent(MISSED_EVENT, null);
    return;
  }
  if (typeof message.seq === "number") {
    // A reconnecting event stream must not deliver a message twice.
    if (message.seq <= lastSeq) return;
    lastSeq = message.seq;
  }
  if (message.kind === "event") {
    deliverEvent(message.event, message.payload);
  } else if (message.kind === "channel") {
    const channel = channels.get(message.channel);
    if (channel) deliver(() => (channel.onmessage as (m: unknown) => void)(message.payload));
  }
}

function deliverEvent(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) deliver(() => handler(payload));
}

let resolveReady: () => void = () => {};
const ready: Promise<void> = new Promise((resolve) => {
  resolveReady = resolve;
});
let streamStarted = false;

function ensureEventStream(): void {
  if (transport !== "browser" || streamStarted) return;
  streamStarted = true;
  void openFeed();
}

/** Every message of the stream reaches the page through one of these notes, from the
 * shared worker or from a hub of the tab's own. */
export function onFeedNote(note: FeedNote): void {
  if (!note || typeof note !== "object") return;
  switch (note.t) {
    case "open": {
      link.streamOpen();
      // A tab that was away (kept for the back button) hears where the stream stands now:
      // what came meanwhile did not reach it.
      const away = lastSeq > 0 && note.seq > lastSeq;
      if (lastSeq === 0) lastSeq = note.seq;
      dispatch({ seq: 0, kind: "hello", lost: note.lost || away });
      break;
    }
    case "msg":
      dispatch(note.m);
      break;
    case "down":
      link.streamDown();
      break;
    case "refused":
      readOwnStream();
      break;
  }
}

// The tabs of one browser share one stream (see event_feed.ts), read by a shared worker
// named after the token, so that tabs of another launch on the same address never share
// it. A tab that cannot start the worker reads a stream of its own.
async function openFeed(): Promise<void> {
  const token = accessToken;
  if (!token) {
    // Without a token no stream opens: commands go at once and are refused.
    resolveReady();
    return;
  }
  const worker = await sharedFeed(token);
  if (!worker) return readOwnStream();
  const port = worker.port;
  let fellBack = false;
  const fallBack = () => {
    if (fellBack) return;
    fellBack = true;
    readOwnStream();
  };
  worker.addEventListener("error", fallBack);
  port.onmessage = (e: MessageEvent<FeedNote>) => onFeedNote(e.data);
  port.start();
  port.postMessage({ t: "join", token });
  // A page kept for the back button leaves the stream to the others, and joins again
  // when it is shown.
  window.addEventListener("pagehide", () => port.postMessage({ t: "leave" }));
  window.addEventListener("pageshow", (e) => {
    if (e.persisted) port.postMessage({ t: "join", token });
  });
}

async function sharedFeed(token: string): Promise<SharedWorker | null> {
  if (typeof SharedWorker === "undefined" || typeof crypto === "undefined" || !crypto.subtle) return null;
  try {
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(token)));
    const name = "fennelwick-events-" + [...digest.slice(0, 16)].map((b) => b.toString(16).padStart(2, "0")).join("");
    return new SharedWorker(new URL("./event_worker.ts", import.meta.url), /* @vite-ignore */ { name });
  } catch {
    return null;
  }
}

let ownHub: FeedHub | null = null;

function readOwnStream(): void {
  if (ownHub || !accessToken) return;
  // It goes on after the last message the tab was handed.
  ownHub = new FeedHub(undefined, undefined, lastSeq);
  ownHub.join({ postMessage: onFeedNote }, accessToken);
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

/** The header with which the desktop window marks an answer it sent deflated. */
export const ENCODING_HEADER = "X-Fennelwick-Encoding";

// The engine inflates whatever it is handed in one go and hands back as much: the answer
// goes in in slices of this size, so that what comes out arrives in pieces of about a
// hundred kilobytes, each decoded and let go at once, not in pieces of tens of megabytes.
// Measured on a 127 MB trace in the desktop window: 4 KiB slices inflated it in 0.95 s,
// 16 KiB in 1.25 s, 64 KiB in 1.6 s, and the web process grew least with the smallest.
const INFLATE_SLICE = 4 * 1024;
const DECODE_BYTES = 4 * 1024 * 1024;

/**
 * Hands `take` the text of an answer piece by piece as it arrives. The desktop window sends
 * a large answer deflated (its scheme hands the page an answer in small pieces, so fewer
 * bytes arrive much sooner); it is inflated and decoded as it arrives. The answer is never
 * held whole, as bytes or as text. A `take` that throws stops the reading.
 */
export async function answerPieces(response: Response, take: (piece: string) => void): Promise<void> {
  const body = response.body;
  if (body === null) return;
  let source = body.getReader();
  let fed: Promise<void> = Promise.resolve();
  if (response.headers.get(ENCODING_HEADER) === "deflate") {
    const inflate = new DecompressionStream("deflate");
    const writer = inflate.writable.getWriter();
    const deflated = source;
    fed = (async () => {
      try {
        for (;;) {
          const { done, value } = await deflated.read();
          if (done) break;
          for (let at = 0; at < value.byteLength; at += INFLATE_SLICE)
            await writer.write(value.subarray(at, at + INFLATE_SLICE));
        }
        await writer.close();
      } catch (err) {
        // An answer cut off on its way fails the reading side too, which would wait for ever.
        await writer.abort(err).catch(() => {});
        await deflated.cancel(err).catch(() => {});
        throw err;
      }
    })();
    // A failure shows on both sides; the reading side reports it.
    fed.catch(() => {});
    source = inflate.readable.getReader();
  }
  const decoder = new TextDecoder();
  // Bytes are decoded a few megabytes at a time: a text that large is an allocation of its
  // own, given back whole once parsed, where a run of small ones is spread among what the
  // parse keeps and is not given back.
  let held: Uint8Array[] = [];
  let heldBytes = 0;
  const decodeHeld = (stream: boolean) => {
    let bytes: Uint8Array;
    if (held.length === 1) bytes = held[0];
    else {
      bytes = new Uint8Array(heldBytes);
      let at = 0;
      for (const chunk of held) {
        bytes.set(chunk, at);
        at += chunk.byteLength;
      }
    }
    held = [];
    heldBytes = 0;
    const piece = decoder.decode(bytes, { stream });
    if (piece.length > 0) take(piece);
  };
  try {
    for (;;) {
      const { done, value } = await source.read();
      if (done) break;
      held.push(value);
      heldBytes += value.byteLength;
      if (heldBytes >= DECODE_BYTES) decodeHeld(true);
    }
    await fed;
    decodeHeld(false);
  } catch (err) {
    await source.cancel(err).catch(() => {});
    throw err;
  }
}

/** The text of an answer, whole. */
export async function answerText(response: Response): Promise<string> {
  const pieces: string[] = [];
  await answerPieces(response, (piece) => pieces.push(piece));
  return pieces.join("");
}

/** The JSON value of an answer (null for an empty one), parsed as it arrives (see
 * json_pieces.ts), each item of its lists cut by `keep` as it is parsed. */
export async function answerValue(response: Response, keep?: KeepItem): Promise<unknown> {
  const parser = new JsonPieces(keep);
  await answerPieces(response, (piece) => parser.feed(piece));
  return parser.end();
}

/**
 * Calls a backend command with one object of arguments. Resolves with the
 * command's JSON value, rejects with its error message (a string). `keep` cuts each
 * item of the answer's lists as it is parsed (see json_pieces.ts).
 */
export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  keep?: KeepItem,
): Promise<T> {
  if (transport === null) throw "Fennelwick backend is not available";
  // A plain-text body keeps the request simple (no CORS preflight on the
  // desktop IPC scheme, which is why the token header goes only to the
  // loopback host); the backend reads it as JSON either way.
  const body = JSON.stringify(args ?? {});
  let response: Response;
  if (transport === "desktop") {
    try {
      response = await fetch(DESKTOP_IPC + encodeURIComponent(command), {
        method: "POST",
        body,
        credentials: "omit",
        cache: "no-store",
      });
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    }
  } else {
    const ended = link.begin();
    let outcome: Outcome = "unreachable";
    try {
      // Commands and messages travel on different connections: wait until the
      // message stream is open so no event sent in answer to a call is lost.
      ensureEventStream();
      // A stream that cannot open must not stall every command: after a while
      // calls go ahead and only events sent meanwhile may be missed.
      await Promise.race([ready, new Promise((resolve) => setTimeout(resolve, READY_TIMEOUT_MS))]);
      const url = "/ipc/" + encodeURIComponent(command);
      response = await sendRetrying(() =>
        fetch(url, { method: "POST", body, headers: authHeaders(), credentials: "omit", cache: "no-store" }),
      );
      outcome = "answered";
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    } finally {
      ended(outcome);
    }
  }
  if (!response.ok) throw failure(await answerText(response));
  return (await answerValue(response, keep)) as T;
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
