import { afterEach, describe, expect, it, vi } from "vitest";
import { JsonPieces } from "./json_pieces";

function parseInPieces(text: string, cuts: number[]): unknown {
  const parser = new JsonPieces();
  let at = 0;
  for (const cut of [...cuts, text.length]) {
    if (cut > at) parser.feed(text.slice(at, cut));
    at = Math.max(at, cut);
  }
  return parser.end();
}

const same = (value: unknown) => JSON.stringify(value);

describe("an answer parsed in pieces", () => {
  afterEach(() => vi.restoreAllMocks());

  const answers: [string, string][] = [
    [
      "a session",
      JSON.stringify({
        schemaVersion: 1,
        agent: "claude",
        messages: [
          { msgId: "m1", blocks: [{ text: 'a "quoted" \\ [text] {x}, : ok' }] },
          { msgId: "m2", blocks: [] },
        ],
        partial: true,
      }),
    ],
    [
      "a trace",
      JSON.stringify({
        calls: [{ id: "req_1", evidence: [1, 2], gaps: ["缺少 😀 é"], response: { text: "x\n\ty", tools: [] } }],
        evidence: [],
        events: [{ kind: "compaction", line: 3 }],
        partial: false,
      }),
    ],
    [
      "nested lists, scalars and a member named __proto__",
      '{ "a" : [ [1, [2]] , {"b":[]} , "]" , null , -1.5e3 , true ] , "__proto__" : {"p": 1} , "n" : 0 , "s":"\\u005c\\"" }',
    ],
    ["strings that end in backslashes", String.raw`{"k":["x\\","\\\"q\\\\","\\"],"e":"\"\\"}`],
    ["an empty object", " {  } "],
    ["a list", '[{"a":1},"b"]'],
    ["a string", '"ok \\" , ] }"'],
    ["a number", " 42 "],
    ["null", "null"],
  ];

  it.each(answers)("gives %s as JSON.parse does, however it is cut", (_, text) => {
    const whole = JSON.parse(text);
    for (let cut = 0; cut <= text.length; cut++) expect(same(parseInPieces(text, [cut]))).toBe(same(whole));
    expect(
      same(
        parseInPieces(
          text,
          Array.from({ length: text.length }, (_, i) => i),
        ),
      ),
    ).toBe(same(whole));
    if (text.includes("__proto__")) {
      const value = parseInPieces(text, [7]) as Record<string, unknown>;
      expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
      expect(Object.keys(value)).toContain("__proto__");
    }
  });

  it("gives null for an empty answer", () => {
    expect(new JsonPieces().end()).toBeNull();
  });

  it.each([
    ['{"a":1,}'],
    ['{"a":[1,]}'],
    ['{"a" 1}'],
    ['{"a":1} x'],
    ['{"a":[1 2]}'],
    ['{"a":[1'],
    ['{"a":"cut'],
    ["{a:1}"],
    ["{,}"],
    ['{"a":1,,"b":2}'],
    ["   "],
  ])("fails on %j as JSON.parse does", (text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    for (const cut of [1, 4, text.length >> 1]) expect(() => parseInPieces(text, [cut])).toThrow(SyntaxError);
  });

  it("parses one list item at a time, never the whole answer", () => {
    const messages = Array.from({ length: 2000 }, (_, i) => ({
      msgId: "m" + i,
      blocks: [{ text: "word ".repeat(i % 50) }],
    }));
    const text = JSON.stringify({ schemaVersion: 1, messages, path: "/p" });
    const parse = vi.spyOn(JSON, "parse");
    const value = parseInPieces(
      text,
      Array.from({ length: 200 }, (_, i) => i * 997),
    );
    const longest = Math.max(...parse.mock.calls.map(([t]) => String(t).length));
    parse.mockRestore();
    expect(same(value)).toBe(text);
    expect(longest).toBe(Math.max(...messages.map((m) => JSON.stringify(m).length)));
  });

  it("hands each item of the root's lists to the reader's cut as it is parsed, and keeps what it gives", () => {
    const text = JSON.stringify({
      calls: [{ id: "a", anchorIds: ["x"] }, 7, { id: "b" }],
      events: [{ kind: "k" }],
      n: { id: "c" },
    });
    const seen: [string, unknown][] = [];
    const parser = new JsonPieces((member, item) => {
      seen.push([member, item]);
      return typeof item === "object" && item !== null && "id" in item ? { id: item.id } : item;
    });
    for (let at = 0; at < text.length; at += 5) parser.feed(text.slice(at, at + 5));
    expect(parser.end()).toEqual({ calls: [{ id: "a" }, 7, { id: "b" }], events: [{ kind: "k" }], n: { id: "c" } });
    expect(seen.map(([member]) => member)).toEqual(["calls", "calls", "calls", "events"]);
  });

  it("takes what the reader's cut keeps of an item's text, and parses only the items it leaves", () => {
    const text = JSON.stringify({ calls: [{ id: "a" }, { id: "b", long: "x".repeat(50) }] });
    const given: string[] = [];
    const keep = Object.assign((_member: string, item: unknown) => ({ parsed: item }), {
      text: (_member: string, json: string) => {
        given.push(json);
        return json.includes("long") ? { unparsed: json.length } : undefined;
      },
    });
    const parser = new JsonPieces(keep);
    for (let at = 0; at < text.length; at += 7) parser.feed(text.slice(at, at + 7));
    expect(parser.end()).toEqual({ calls: [{ parsed: { id: "a" } }, { unparsed: 70 }] });
    expect(given).toEqual(['{"id":"a"}', '{"id":"b","long":"' + "x".repeat(50) + '"}']);
  });
});
