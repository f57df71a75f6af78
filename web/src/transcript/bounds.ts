// The Markdown library parses nested containers recursively and some inline
// constructs with backtracking: one message of ten thousand ">" overflows its
// stack, a few thousand list levels or unclosed links take it minutes. A
// transcript is outside input, so what reaches the library is bounded first:
// nesting is capped (the deeper markers stay visible as text) and a paragraph
// whose inline markup the library cannot parse in reasonable time is shown as
// plain text instead.

/** Deepest container nesting (block quotes and list items) passed on. */
export const MAX_NESTING = 16;
/** Widest leading indentation passed on, in columns. */
export const MAX_INDENT = 64;
/** Longest run of one emphasis character passed on as markup. */
export const MAX_DELIMITER_RUN = 64;
/** Emphasis characters one paragraph may hold before it is shown plain. */
export const MAX_DELIMITERS = 1000;
/** Link and image openers ("](") one paragraph may hold before it is shown plain. */
export const MAX_LINK_OPENERS = 64;
/** Opening brackets one paragraph may hold before it is shown plain. */
export const MAX_BRACKETS = 1000;

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const ORDERED = /^\d{1,9}[.)]/;

function indentWidth(lead: string): number {
  let cols = 0;
  for (const c of lead) cols = c === "\t" ? cols + 4 - (cols % 4) : cols + 1;
  return cols;
}

const isBlankOrEnd = (c: string | undefined) => c === undefined || c === " " || c === "\t";

/** Caps one line's leading indentation and container markers. */
function capLine(line: string): string {
  const lead = /^[ \t]*/.exec(line)![0];
  if (indentWidth(lead) > MAX_INDENT) line = " ".repeat(MAX_INDENT) + line.slice(lead.length);
  let pos = 0;
  let depth = 0;
  for (;;) {
    while (line[pos] === " " || line[pos] === "\t") pos++;
    let len = 0;
    const c = line[pos];
    if (c === ">") len = 1;
    else if ((c === "-" || c === "+" || c === "*") && isBlankOrEnd(line[pos + 1])) len = 1;
    else {
      const m = ORDERED.exec(line.slice(pos, pos + 11));
      if (m && isBlankOrEnd(line[pos + m[0].length])) len = m[0].length;
    }
    if (len === 0) return line;
    if (++depth > MAX_NESTING) {
      // An escaped marker is text: the rest of the line stays in the
      // innermost allowed container.
      const at = len === 1 ? pos : pos + len - 1;
      return line.slice(0, at) + "\\" + line.slice(at);
    }
    pos += len;
  }
}

function paragraphIsHazard(p: string): boolean {
  let delimiters = 0;
  let run = 0;
  let runChar = "";
  let brackets = 0;
  let openers = 0;
  for (let i = 0; i < p.length; i++) {
    const c = p[i];
    if (c === "*" || c === "_" || c === "~") {
      delimiters++;
      run = c === runChar ? run + 1 : 1;
      runChar = c;
      if (run > MAX_DELIMITER_RUN || delimiters > MAX_DELIMITERS) return true;
      continue;
    }
    runChar = "";
    if (c === "[" && ++brackets > MAX_BRACKETS) return true;
    if (c === "]" && p[i + 1] === "(" && ++openers > MAX_LINK_OPENERS) return true;
  }
  return false;
}

export type Bounded = { kind: "markdown"; text: string } | { kind: "plain" };

/** What of `text` the Markdown library may see: the text with its nesting
 * capped, or "plain" when a paragraph outside fenced code holds more inline
 * markup than the library can parse in bounded time. Fenced code is passed on
 * untouched: the library does not parse inside it. */
export function boundMarkdown(text: string): Bounded {
  const lines = text.split("\n");
  let fence: { char: string; len: number } | null = null;
  let paragraph: string[] = [];
  const flush = (): boolean => {
    const hazard = paragraph.length > 0 && paragraphIsHazard(paragraph.join("\n"));
    paragraph = [];
    return hazard;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
      if (close && close[1][0] === fence.char && close[1].length >= fence.len) fence = null;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      if (flush()) return { kind: "plain" };
      fence = { char: open[1][0], len: open[1].length };
      continue;
    }
    // A rule ends the paragraph and holds no inline markup.
    if (line.trim() === "" || THEMATIC_BREAK.test(line)) {
      if (flush()) return { kind: "plain" };
      continue;
    }
    const capped = capLine(line);
    lines[i] = capped;
    paragraph.push(capped);
  }
  if (flush()) return { kind: "plain" };
  return { kind: "markdown", text: lines.join("\n") };
}
