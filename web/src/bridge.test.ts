import { describe, expect, it, vi } from "vitest";
import {
  answerText,
  answerValue,
  ChannelIds,
  ENCODING_HEADER,
  dispatch,
  listen,
  MISSED_EVENT,
  onCloseRequest,
  onFeedNote,
  pageRoot,
  sendRetrying,
  takeToken,
} from "./bridge";

function memoryStore(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  };
}

describe("pageRoot", () => {
  it.each([
    ["http://127.0.0.1:5/assets/index-x.js", "/"],
    ["http://127.0.0.1:5/page/0a1b/assets/index-x.js", "/page/0a1b/"],
    ["fennelwick://localhost/assets/index-x.js", "/"],
    ["http://localhost:5173/src/bridge.ts", "/"],
    ["not a url", "/"],
  ])("%j has its files under %j", (url, root) => {
    expect(pageRoot(url)).toBe(root);
  });
});

describe("takeToken", () => {
  it.each([
    // search, kept before, token used, address afterwards
    ["?token=abc", null, "abc", "/"],
    ["?token=abc&x=1", "old", "abc", "/"],
    ["", "kept", "kept", null],
    ["?other=1", null, null, null],
    ["?token=", "kept", "kept", null],
  ])("%j with %j kept uses %j and goes to %j", (search, kept, token, cleanUrl) => {
    const store = memoryStore(kept === null ? {} : { "fwk:access-token": kept });
    const got = takeToken(search, store);
    expect(got).toEqual({ token, cleanUrl });
    if (cleanUrl !== null) expect(store.items.get("fwk:access-token")).toBe(token);
  });

  it("sends the address to the page's root", () => {
    expect(takeToken("?token=abc", memoryStore(), "/page/0a1b/")).toEqual({ token: "abc", cleanUrl: "/page/0a1b/" });
  });

  it("keeps the token in memory when storage refuses it", () => {
    const refusing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(takeToken("?token=t", refusing)).toEqual({ token: "t", cleanUrl: "/" });
    expect(takeToken("", refusing)).toEqual({ token: null, cleanUrl: null });
    expect(takeToken("?token=t", null)).toEqual({ token: "t", cleanUrl: "/" });
  });
});

describe("sendRetrying", () => {
  const busy = (retryAfter: string | null) =>
    new Response('"The server is busy; try again shortly"', {
      status: 503,
      headers: retryAfter === null ? {} : { "Retry-After": retryAfter },
    });

  it.each([
    // answers in turn, sends expected, waits expected, final status
    ["comes back after a full door", [busy("1"), busy("2"), new Response("1")], 3, [1000, 2000], 200],
    ["returns other answers at once", [new Response('"no"', { status: 400 })], 1, [], 400],
    ["returns a 503 that names no wait", [busy(null)], 1, [], 503],
    ["returns a 503 whose wait is no number of seconds", [busy("soon")], 1, [], 503],
    ["caps a long wait", [busy("3600"), new Response("1")], 2, [30000], 200],
    ["gives up after its tries", [busy("1"), busy("1"), busy("1"), busy("1")], 3, [1000, 1000], 503],
  ])("%s", async (_name, answers, sends, waits, status) => {
    let sent = 0;
    const waited: number[] = [];
    const response = await sendRetrying(
      async () => answers[sent++],
      async (ms) => void waited.push(ms),
      3,
    );
    expect(sent).toBe(sends);
    expect(waited).toEqual(waits);
    expect(response.status).toBe(status);
  });
});

describe("a close request of the window", () => {
  const ask = () => dispatch({ kind: "close" });

  it("is held only by a handler that answers true", () => {
    expect(ask()).toBe(false);
    const stop = onCloseRequest(() => true);
    expect(ask()).toBe(true);
    stop();
    expect(ask()).toBe(false);
  });

  it("lets the window close when the handler fails or answers anything but true", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    for (const handler of [
      () => {
        throw new Error("broken");
      },
      () => "yes" as unknown as boolean,
    ]) {
      const stop = onCloseRequest(handler);
      expect(ask()).toBe(false);
      stop();
    }
    quiet.mockRestore();
  });

  it("keeps a newer handler when an older one is dropped", () => {
    const older = onCloseRequest(() => false);
    const newer = onCloseRequest(() => true);
    older();
    expect(ask()).toBe(true);
    newer();
  });
});

describe("channel identities", () => {
  it("count up from a start of the page's own, within what a number holds exactly", () => {
    const low = new ChannelIds(() => 0);
    expect([low.next(), low.next()]).toEqual([2 ** 24, 2 ** 24 + 1]);
    const high = new ChannelIds(() => 0.999999999);
    const id = high.next();
    expect(id).toBeLessThanOrEqual(Number.MAX_SAFE_INTEGER - 2 ** 24 + 1);
    expect(Number.isSafeInteger(id)).toBe(true);
  });

  it("differ between pages", () => {
    const firsts = new Set(Array.from({ length: 50 }, () => new ChannelIds().next()));
    expect(firsts.size).toBe(50);
  });

  it("take a new start when a page has used up its span", () => {
    const draws = [0, 0.5];
    const ids = new ChannelIds(() => draws.shift()!, 3);
    expect([ids.next(), ids.next(), ids.next()]).toEqual([2 ** 24, 2 ** 24 + 1, 2 ** 24 + 2]);
    expect(ids.next()).toBe((1 + Math.floor(0.5 * (2 ** 29 - 1))) * 2 ** 24);
  });
});

describe("a stream that lost messages", () => {
  it("tells the page's listeners, which read afresh what they show", () => {
    const heard: unknown[] = [];
    const stop = listen(MISSED_EVENT, (p) => heard.push(p));
    dispatch({ seq: 0, kind: "hello" });
    expect(heard).toEqual([]);
    dispatch({ seq: 0, kind: "hello", lost: true });
    expect(heard).toEqual([null]);
    stop();
  });

  it("is heard by a tab that was away while the shared stream went on", () => {
    let missed = 0;
    const events: unknown[] = [];
    const stops = [listen(MISSED_EVENT, () => missed++), listen("e", (p) => events.push(p))];
    const event = (seq: number) => onFeedNote({ t: "msg", m: { seq, kind: "event", event: "e", payload: seq } });
    onFeedNote({ t: "open", seq: 100, lost: false });
    event(101);
    event(102);
    // The stream opened again after what the tab has: nothing was missed.
    onFeedNote({ t: "open", seq: 102, lost: false });
    expect(missed).toBe(0);
    // The tab was kept for the back button and joins again later.
    onFeedNote({ t: "open", seq: 110, lost: false });
    expect(missed).toBe(1);
    event(111);
    event(111);
    expect(events).toEqual([101, 102, 111]);
    stops.forEach((stop) => stop());
  });
});

describe("the text of an answer", () => {
  async function deflate(text: string): Promise<Uint8Array> {
    const stream = new Blob([text]).stream().pipeThrough(new CompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // Sent in pieces that cut the deflated bytes anywhere, as the desktop window's scheme does.
  function marked(bytes: Uint8Array, piece: number): Response {
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece));
        controller.close();
      },
    });
    return new Response(body, { headers: { [ENCODING_HEADER]: "deflate" } });
  }

  const answer = JSON.stringify({
    calls: Array.from({ length: 1000 }, (_, i) => ({
      id: "req_" + i,
      gaps: ["缺少请求记录 😀 é"],
      text: "x".repeat(i % 97),
    })),
  });

  it.each([3, 4096])(
    "is inflated whole from pieces of %i bytes, characters cut between pieces included",
    async (piece) => {
      expect(await answerText(marked(await deflate(answer), piece))).toBe(answer);
    },
  );

  it("is read as it is without the mark", async () => {
    expect(await answerText(new Response(answer))).toBe(answer);
  });

  it("is parsed as it arrives, deflated or not, to the value of its whole text", async () => {
    expect(await answerValue(marked(await deflate(answer), 3))).toEqual(JSON.parse(answer));
    expect(await answerValue(new Response(answer))).toEqual(JSON.parse(answer));
    expect(await answerValue(new Response(""))).toBeNull();
    await expect(answerValue(marked(await deflate(answer.slice(0, -1)), 4096))).rejects.toThrow(SyntaxError);
  });

  it("fails, not cut short, when the deflated bytes are damaged", async () => {
    const bytes = await deflate(answer);
    await expect(answerText(marked(bytes.slice(0, bytes.length >> 1), 4096))).rejects.toBeTruthy();
    const garbled = bytes.slice();
    garbled.fill(0xff, 100, 200);
    await expect(answerText(marked(garbled, 4096))).rejects.toBeTruthy();
  });

  it("fails, not waits, when the answer is cut off on its way", async () => {
    const bytes = await deflate(answer);
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(bytes.slice(0, 100));
        controller.error(new Error("connection lost"));
      },
    });
    await expect(answerText(new Response(body, { headers: { [ENCODING_HEADER]: "deflate" } }))).rejects.toThrow(
      "connection lost",
    );
  });
});
