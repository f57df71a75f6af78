import { describe, expect, it } from "vitest";
import {
  EventStreamReader,
  FeedHub,
  type Connect,
  type FeedNote,
  type HostMessage,
  type StreamEnd,
} from "./event_feed";

describe("EventStreamReader", () => {
  it.each([
    ["one message", ['id: 1\ndata: {"a":1}\n\n'], [{ id: "1", data: '{"a":1}' }]],
    ["split anywhere", ["id: 4\nda", "ta: x", "\n", "\n"], [{ id: "4", data: "x" }]],
    [
      "CRLF and CR line ends",
      ["id: 2\r\ndata: a\r", "\n\r\ndata: b\r\r\n"],
      [
        { id: "2", data: "a" },
        { id: null, data: "b" },
      ],
    ],
    [
      "comments, retry and keepalives ignored",
      ["retry: 1000\n: keepalive\n\n: x\ndata: y\n\n"],
      [{ id: null, data: "y" }],
    ],
    ["several data lines join", ["data: a\ndata:b\ndata\n\n"], [{ id: null, data: "a\nb\n" }]],
    ["an unfinished message waits", ["id: 9\ndata: z\n"], []],
    [
      "several messages in one chunk",
      ["id: 1\ndata: a\n\nid: 2\ndata: b\n\n"],
      [
        { id: "1", data: "a" },
        { id: "2", data: "b" },
      ],
    ],
  ])("%s", (_name, chunks, expected) => {
    const reader = new EventStreamReader();
    const got = chunks.flatMap((c) => reader.feed(c));
    expect(got).toEqual(expected);
  });

  it("reads a large burst in one pass", () => {
    const reader = new EventStreamReader();
    const payload = "x".repeat(1000);
    let text = "";
    for (let i = 1; i <= 2000; i++) text += `id: ${i}\ndata: ${payload}\n\n`;
    const got = reader.feed(text);
    expect(got.length).toBe(2000);
    expect(got[1999]).toEqual({ id: "2000", data: payload });
  });
});

// A backend whose streams the test opens, feeds and ends by hand.
class Backend {
  readonly streams: {
    token: string;
    after: number | null;
    send: (message: HostMessage, id?: number) => void;
    end: (how: StreamEnd) => void;
    aborted: () => boolean;
  }[] = [];

  readonly connect: Connect = (token, after, onMessage, signal) =>
    new Promise<StreamEnd>((resolve) => {
      signal.addEventListener("abort", () => resolve("ended"));
      this.streams.push({
        token,
        after,
        send: (message, id) => onMessage(message, id ?? null),
        end: resolve,
        aborted: () => signal.aborted,
      });
    });

  get last() {
    return this.streams[this.streams.length - 1];
  }

  /** Opens the latest stream at `id` (its hello) and sends messages `from`..`to`. */
  hello(id: number, lost = false): void {
    this.last.send({ seq: 0, kind: "hello", ...(lost ? { lost } : {}) }, id);
  }
  events(from: number, to: number): void {
    for (let seq = from; seq <= to; seq++) this.last.send({ seq, kind: "event", event: "e", payload: seq }, seq);
  }
}

class Tab {
  readonly notes: FeedNote[] = [];
  postMessage(note: FeedNote): void {
    this.notes.push(note);
  }
  /** The payloads of the events handed to this tab, in order. */
  get seen(): unknown[] {
    return this.notes.flatMap((n) => (n.t === "msg" && n.m.kind === "event" ? [n.m.payload] : []));
  }
  get opens(): FeedNote[] {
    return this.notes.filter((n) => n.t === "open");
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

function hub() {
  const backend = new Backend();
  const waits: number[] = [];
  const feed = new FeedHub(backend.connect, async (ms) => void waits.push(ms));
  return { backend, feed, waits };
}

describe("FeedHub", () => {
  it("reads one stream for every tab and hands each message to each tab once, in order", async () => {
    const { backend, feed } = hub();
    const first = new Tab();
    feed.join(first, "tok");
    await settle();
    expect(backend.streams.map((s) => [s.token, s.after])).toEqual([["tok", null]]);
    backend.hello(40);
    backend.events(41, 43);
    // A tab that joins an open stream hears where it stands, and then only what follows.
    const second = new Tab();
    feed.join(second, "tok");
    backend.events(44, 45);
    backend.last.send({ seq: 44, kind: "event", event: "e", payload: "again" }, 44);
    await settle();
    expect(backend.streams.length).toBe(1);
    expect(first.opens).toEqual([{ t: "open", seq: 40, lost: false }]);
    expect(first.seen).toEqual(range(41, 45));
    expect(second.notes[0]).toEqual({ t: "open", seq: 43, lost: false });
    expect(second.seen).toEqual([44, 45]);
  });

  it("opens a broken stream again after the last message handed on, and passes on what was lost", async () => {
    const { backend, feed, waits } = hub();
    const tab = new Tab();
    feed.join(tab, "tok");
    await settle();
    backend.hello(0);
    backend.events(1, 5);
    backend.last.end("ended");
    await settle();
    expect(waits).toEqual([1000]);
    expect(backend.last.after).toBe(5);
    // The backend resumes from where it was asked: what the tab already has is not handed twice.
    backend.hello(5);
    backend.events(4, 7);
    backend.last.end("ended");
    await settle();
    expect(backend.last.after).toBe(7);
    backend.hello(7, true);
    backend.events(3000, 3000);
    await settle();
    expect(tab.seen).toEqual([...range(1, 7), 3000]);
    expect(tab.opens).toEqual([
      { t: "open", seq: 0, lost: false },
      { t: "open", seq: 5, lost: false },
      { t: "open", seq: 7, lost: true },
    ]);
  });

  it("tells the tabs when the backend cannot be reached, and keeps trying", async () => {
    const { backend, feed } = hub();
    const tab = new Tab();
    feed.join(tab, "tok");
    await settle();
    backend.last.end("unreachable");
    await settle();
    backend.last.end("refused");
    await settle();
    backend.hello(9);
    await settle();
    expect(backend.streams.length).toBe(3);
    expect(tab.notes).toEqual([{ t: "down" }, { t: "open", seq: 9, lost: false }]);
  });

  it("refuses a tab of another access token", async () => {
    const { backend, feed } = hub();
    feed.join(new Tab(), "tok");
    const stale = new Tab();
    feed.join(stale, "old");
    await settle();
    expect(stale.notes).toEqual([{ t: "refused" }]);
    expect(backend.streams.map((s) => s.token)).toEqual(["tok"]);
    expect(feed.size).toBe(1);
  });

  it("lets the stream go with the last tab, and resumes it for the next", async () => {
    const { backend, feed } = hub();
    const a = new Tab();
    const b = new Tab();
    feed.join(a, "tok");
    feed.join(b, "tok");
    await settle();
    backend.hello(0);
    backend.events(1, 2);
    feed.leave(a);
    backend.events(3, 3);
    expect(backend.last.aborted()).toBe(false);
    feed.leave(b);
    expect(backend.last.aborted()).toBe(true);
    await settle();
    expect(backend.streams.length).toBe(1);
    const c = new Tab();
    feed.join(c, "tok");
    await settle();
    expect(backend.streams.length).toBe(2);
    expect(backend.last.after).toBe(3);
    // A tab that comes while the stream is being let go gets one too.
    feed.leave(c);
    const d = new Tab();
    feed.join(d, "tok");
    await settle();
    expect(backend.streams.length).toBe(3);
    expect(backend.last.aborted()).toBe(false);
    expect(a.seen).toEqual([1, 2]);
    expect(b.seen).toEqual([1, 2, 3]);
  });
});
