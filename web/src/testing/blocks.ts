import type { Block } from "../model";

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
