// A command's answer read as it arrives, in pieces of text. An answer that is one object
// of long lists (a session's messages, a trace's calls and inputs) is parsed one member,
// and one list item, at a time: what is held at once is the value built so far and the
// text of the one item being read, never the whole answer as text beside its value. The
// value is the one JSON.parse gives for the whole text; an answer of another shape is
// gathered whole and parsed so. A reader that keeps less of each list item than the answer
// gives (`KeepItem`) cuts it as it is parsed, so that the whole answer is never held as
// values either.

export interface KeepItem {
  /** What is kept of an item of the root's list `member`, given as parsed. */
  (member: string, item: unknown): unknown;
  /** What is kept of such an item given as its JSON text, before it is parsed: undefined to
   * have it parsed and given as above. A reader that can tell from the text alone that it
   * keeps less than the parsed value spares parsing what it would let go. */
  text?: (member: string, text: string) => unknown;
}

const enum Mode {
  Start,
  Key,
  Colon,
  Value,
  FirstElement,
  Element,
  AfterElement,
  AfterMember,
  End,
  Whole,
}

const enum Into {
  Key,
  Member,
  Element,
}

function unexpected(what: string): SyntaxError {
  return new SyntaxError(`Unexpected ${what} in JSON answer`);
}

export class JsonPieces {
  private mode = Mode.Start;
  private root: Record<string, unknown> = {};
  private members = 0;
  private key = "";
  private list: unknown[] = [];
  private whole: string[] = [];
  private seen = 0;
  // The item being read: its text so far, how deep in brackets the scan stands, and
  // whether it stands in a string, after a backslash.
  private item: string[] | null = null;
  private into = Into.Key;
  private nest = 0;
  private inString = false;
  private escaped = false;

  constructor(private readonly keep?: KeepItem) {}

  /** Takes the next piece of the answer's text. Throws when the text is no JSON. */
  feed(piece: string): void {
    this.seen += piece.length;
    if (this.mode === Mode.Whole) {
      this.whole.push(piece);
      return;
    }
    const n = piece.length;
    let i = 0;
    while (i < n) {
      if (this.item !== null) {
        const end = this.scanItem(piece, i);
        if (end < 0) {
          this.item.push(i === 0 ? piece : piece.slice(i));
          return;
        }
        this.item.push(piece.slice(i, end));
        this.finishItem();
        i = end;
        continue;
      }
      const c = piece.charCodeAt(i);
      if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) {
        i++;
        continue;
      }
      switch (this.mode) {
        case Mode.Start:
          if (c !== 0x7b) {
            this.mode = Mode.Whole;
            this.whole.push(piece.slice(i));
            return;
          }
          this.mode = Mode.Key;
          i++;
          break;
        case Mode.Key:
          if (c === 0x7d && this.members === 0) {
            this.mode = Mode.End;
            i++;
          } else if (c === 0x22) this.begin(Into.Key);
          else throw unexpected("character");
          break;
        case Mode.Colon:
          if (c !== 0x3a) throw unexpected("character");
          this.mode = Mode.Value;
          i++;
          break;
        case Mode.Value:
          if (c === 0x5b) {
            this.list = [];
            this.set(this.list);
            this.mode = Mode.FirstElement;
            i++;
          } else this.begin(Into.Member);
          break;
        case Mode.FirstElement:
          if (c === 0x5d) {
            this.mode = Mode.AfterMember;
            i++;
          } else this.begin(Into.Element);
          break;
        case Mode.Element:
          this.begin(Into.Element);
          break;
        case Mode.AfterElement:
          if (c === 0x2c) this.mode = Mode.Element;
          else if (c === 0x5d) this.mode = Mode.AfterMember;
          else throw unexpected("character");
          i++;
          break;
        case Mode.AfterMember:
          if (c === 0x2c) this.mode = Mode.Key;
          else if (c === 0x7d) this.mode = Mode.End;
          else throw unexpected("character");
          i++;
          break;
        case Mode.End:
          throw unexpected("character after the end");
      }
    }
  }

  /** The answer's value once all of it was fed: null for an empty answer. */
  end(): unknown {
    if (this.mode === Mode.Whole) {
      const text = this.whole.length === 1 ? this.whole[0] : this.whole.join("");
      this.whole = [];
      return JSON.parse(text);
    }
    if (this.mode === Mode.End) return this.root;
    if (this.seen === 0) return null;
    throw unexpected("end");
  }

  private begin(into: Into): void {
    this.item = [];
    this.into = into;
    this.nest = 0;
    this.inString = false;
    this.escaped = false;
  }

  private set(value: unknown): void {
    // As JSON.parse does: a member named "__proto__" is a member, not the prototype.
    Object.defineProperty(this.root, this.key, { value, writable: true, enumerable: true, configurable: true });
    this.members++;
  }

  private finishItem(): void {
    const parts = this.item!;
    this.item = null;
    const text = parts.length === 1 ? parts[0] : parts.join("");
    if (this.into === Into.Element) {
      const keep = this.keep;
      let value = keep?.text?.(this.key, text);
      if (value === undefined) {
        value = JSON.parse(text);
        if (keep) value = keep(this.key, value);
      }
      this.list.push(value);
      this.mode = Mode.AfterElement;
      return;
    }
    const value: unknown = JSON.parse(text);
    if (this.into === Into.Key) {
      this.key = value as string;
      this.mode = Mode.Colon;
    } else {
      this.set(value);
      this.mode = Mode.AfterMember;
    }
  }

  /** Scans the item from `from`: where it ends in `piece` (at the comma, colon or bracket
   * that follows it), or -1 when it goes on past the piece. */
  private scanItem(piece: string, from: number): number {
    const n = piece.length;
    let i = from;
    while (i < n) {
      if (this.inString) {
        // To the next quote that no backslash escapes: a quote after an odd run of them is
        // part of the string.
        let from = i;
        if (this.escaped) {
          this.escaped = false;
          from++;
        }
        for (;;) {
          const quote = piece.indexOf('"', from);
          const stop = quote < 0 ? n : quote;
          let run = stop;
          while (run > from && piece.charCodeAt(run - 1) === 0x5c) run--;
          const escapedStop = (stop - run) % 2 === 1;
          if (quote < 0) {
            this.escaped = escapedStop;
            return -1;
          }
          from = quote + 1;
          if (!escapedStop) break;
        }
        this.inString = false;
        i = from;
        continue;
      }
      const c = piece.charCodeAt(i);
      if (c === 0x22) this.inString = true;
      else if (c === 0x7b || c === 0x5b) this.nest++;
      else if (c === 0x7d || c === 0x5d) {
        if (this.nest === 0) return i;
        this.nest--;
      } else if ((c === 0x2c || c === 0x3a) && this.nest === 0) return i;
      i++;
    }
    return -1;
  }
}
