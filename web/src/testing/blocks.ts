import type { Block, Msg } from "../model";

/** A transcript block for tests: every field empty but the kind, then `extra` on top. */
export const block = (kind: string, extra: Partial<Block> = {}): Block => ({
  blockId: "",
  kind,
  text: null,
  toolName: null,
  toolInput: null,
  toolId: null,
  isError: false,
  filePath: null,
  diff: null,
  imageSrc: null,
  ...extra,
});

/** A sub-agent's user message of one text block, as a child transcript holds it. */
export const childMsg = (text: string): Msg => ({
  msgId: "m",
  uuid: null,
  role: "user",
  timestamp: null,
  model: null,
  sidechain: true,
  blocks: [block("text", { blockId: "b", text })],
});
