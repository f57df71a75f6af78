import type { Block, Msg } from "../model";
import { commandPrompt, type CommandPrompt } from "./command_prompt";

/** One thing drawn inside a message. Tool calls carry the result (and any
 * result images) that answered them, wherever in the transcript it was. */
export type Item =
  | { kind: "text"; block: Block }
  | { kind: "command"; block: Block; command: CommandPrompt }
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

  // Walks the items of a message; `emit` returning false stops the walk, so
  // the visibility pass below allocates nothing per message.
  const walk = (m: Msg, emit: (it: Item) => boolean): void => {
    for (const b of m.blocks) {
      let it: Item | null = null;
      switch (b.kind) {
        case "text":
          if (b.text) {
            const command = m.role === "user" ? commandPrompt(b.text) : null;
            it = command ? { kind: "command", block: b, command } : { kind: "text", block: b };
          }
          break;
        case "thinking":
          if (opts.showThinking && (b.text || b.thinkingUnavailable)) it = { kind: "thinking", block: b };
          break;
        case "tool_use":
          if (opts.showToolCalls) {
            const id = b.toolId;
            it = {
              kind: "tool",
              use: b,
              result: id ? (results.get(id) ?? null) : null,
              images: id ? (resultImages.get(id) ?? []) : [],
            };
          }
          break;
        case "tool_result":
          // Results shown with their call are not drawn a second time.
          if (opts.showToolCalls && !(b.toolId && useIds.has(b.toolId)))
            it = { kind: "orphanResult", block: b, images: [] };
          break;
        case "image":
          if (b.toolId && (useIds.has(b.toolId) || results.has(b.toolId))) {
            // Belongs to a tool result: drawn with its call or orphan result.
            if (!useIds.has(b.toolId) && opts.showToolCalls) it = { kind: "image", block: b };
          } else {
            it = { kind: "image", block: b };
          }
          break;
        case "file":
          it = { kind: "file", block: b };
          break;
        case "agent_event":
          it = { kind: "agent", block: b };
          break;
        case "question_reply":
          if (b.questionReply) it = { kind: "question", block: b };
          break;
        case "system_event":
          it = { kind: "system", block: b };
          break;
        default:
          it = { kind: "unknown", block: b };
      }
      if (it && !emit(it)) return;
    }
  };

  const cache: (Item[] | undefined)[] = new Array(messages.length);
  const items = (i: number): Item[] => {
    let v = cache[i];
    if (!v) {
      const out: Item[] = [];
      walk(messages[i], (it) => {
        out.push(it);
        return true;
      });
      cache[i] = v = out;
    }
    return v;
  };
  let found = false;
  const stopAtFirst = () => {
    found = true;
    return false;
  };
  const visible: number[] = [];
  for (let i = 0; i < messages.length; i++) {
    found = false;
    // A note says something of its own even where it holds no block.
    if (messages[i].note) found = true;
    else walk(messages[i], stopAtFirst);
    if (found) visible.push(i);
  }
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
