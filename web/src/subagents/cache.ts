import type { Msg, SessionTranscript } from "../model";

// The sub-agent panel keeps a few child transcripts so that switching between
// them does not read them again; memory, not the number of clicks, bounds it.

export const MAX_KEPT_CHILDREN = 4;
export const MAX_KEPT_TEXT = 8_388_608;
export const MAX_KEPT_MESSAGES = 6_000;

/** The characters of text a transcript holds in its blocks. */
export function textSize(messages: Msg[]): number {
  let n = 0;
  for (const m of messages) {
    for (const b of m.blocks ?? []) {
      if (typeof b.text === "string") n += b.text.length;
      if (typeof b.toolInput === "string") n += b.toolInput.length;
    }
  }
  return n;
}

interface Entry {
  transcript: SessionTranscript;
  size: number;
}

/** Least recently used first out, within all three limits. */
export class ChildCache {
  private entries = new Map<string, Entry>();
  private total = 0;

  get(key: string): SessionTranscript | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    this.entries.delete(key);
    this.entries.set(key, e);
    return e.transcript;
  }

  /** Keeps a transcript unless it is too long to keep; older ones make room. */
  put(key: string, transcript: SessionTranscript): boolean {
    this.remove(key);
    if (transcript.messages.length > MAX_KEPT_MESSAGES) return false;
    const size = textSize(transcript.messages);
    if (size > MAX_KEPT_TEXT) return false;
    this.entries.set(key, { transcript, size });
    this.total += size;
    for (const [k, e] of this.entries) {
      if (this.entries.size <= MAX_KEPT_CHILDREN && this.total <= MAX_KEPT_TEXT) break;
      this.entries.delete(k);
      this.total -= e.size;
    }
    return true;
  }

  remove(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    this.entries.delete(key);
    this.total -= e.size;
  }

  get size(): number {
    return this.entries.size;
  }

  get textTotal(): number {
    return this.total;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }
}
