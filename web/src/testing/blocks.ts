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

/** A message of `blocks` for tests: no identity, time or model, then `extra` on top. */
export const message = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({
  msgId: "",
  uuid: null,
  role,
  timestamp: null,
  model: null,
  sidechain: false,
  blocks,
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
