import type { Block, Msg } from "../model";

/** One thing drawn inside a message. Tool calls carry the result (and any
 * result images) that answered them, wherever in the transcript it was. */
export type Item =
  | { kind: "text"; block: Block }
  | { kind: "thinking"; block: Block }
  | { kind: "tool"; use: Block; result: Block | null; images: Block[] }
  | { kind: "orphanResult"; block: Block; images: Block[] }
  | { kind: "image"; block: Block }
  | { kind: "file"; block: Block }
  | { kind: "agent"; block: Block }
  | { kind: "question"; block: Block }
  | { kind: "system"; block: Block }
  | { kind: "unknown"; block: Block };

export interface RowOptions {
  showThinking: boolean;
  showToolCalls: boolean;
}

export interface TranscriptView {
  /** Indices into the message list of the messages that draw anything. */
  visible: number[];
  items(msgIndex: number): Item[];
}

/** Builds the drawing plan of a transcript under the current display
 * preferences. Linear in the number of blocks; items of a message are built
 * on demand so only drawn rows pay for them. */
export function buildView(messages: readonly Msg[], opts: RowOptions): TranscriptView {
  const useIds = new Set<string>();
  const results = new Map<string, Block>();
  const resultImages = new Map<string, Block[]>();
  for (const m of messages) {
    for (const b of m.blocks) {
      if (!b.toolId) continue;
      if (b.kind === "tool_use") useIds.add(b.toolId);
      else if (b.kind === "tool_result" && !results.has(b.toolId)) results.set(b.toolId, b);
      else if (b.kind === "image") {
        const list = resultImages.get(b.toolId);
        if (list) list.push(b);
        else resultImages.set(b.toolId, [b]);
      }
    }
  }

  const itemsOf = (m: Msg): Item[] => {
    const out: Item[] = [];
    for (const b of m.blocks) {
      switch (b.kind) {
        case "text":
          if (b.text) out.push({ kind: "text", block: b });
          break;
        case "thinking":
          if (opts.showThinking && (b.text || b.thinkingUnavailable)) out.push({ kind: "thinking", block: b });
          break;
        case "tool_use":
          if (opts.showToolCalls) {
            const id = b.toolId;
            out.push({
              kind: "tool",
              use: b,
              result: id ? (results.get(id) ?? null) : null,
              images: id ? (resultImages.get(id) ?? []) : [],
            });
          }
          break;
        case "tool_result":
          // Results shown with their call are not drawn a second time.
          if (opts.showToolCalls && !(b.toolId && useIds.has(b.toolId))) {
            out.push({ kind: "orphanResult", block: b, images: [] });
          }
          break;
        case "image":
          if (b.toolId && (useIds.has(b.toolId) || results.has(b.toolId))) {
            // Belongs to a tool result: drawn with its call or orphan result.
            if (!useIds.has(b.toolId) && opts.showToolCalls) out.push({ kind: "image", block: b });
          } else {
            out.push({ kind: "image", block: b });
          }
          break;
        case "file":
          out.push({ kind: "file", block: b });
          break;
        case "agent_event":
          out.push({ kind: "agent", block: b });
          break;
        case "question_reply":
          if (b.questionReply) out.push({ kind: "question", block: b });
          break;
        case "system_event":
          out.push({ kind: "system", block: b });
          break;
        default:
          out.push({ kind: "unknown", block: b });
      }
    }
    return out;
  };

  const cache = new Map<number, Item[]>();
  const items = (i: number): Item[] => {
    let v = cache.get(i);
    if (!v) {
      v = itemsOf(messages[i]);
      cache.set(i, v);
    }
    return v;
  };
  const visible: number[] = [];
  for (let i = 0; i < messages.length; i++) if (items(i).length > 0) visible.push(i);
  return { visible, items };
}

/** Rough height of a message before it is drawn, from the size of its text. */
export function estimateHeight(m: Msg): number {
  let chars = 0;
  let extra = 0;
  for (const b of m.blocks) {
    if (b.kind === "tool_use" || b.kind === "tool_result") extra += 44;
    else if (b.kind === "image") extra += 200;
    else if (b.text) chars += Math.min(b.text.length, 4000);
  }
  return 56 + extra + Math.ceil(chars / 90) * 21;
}
