import { describe, expect, it } from "vitest";
import type { Block, Msg } from "../model";
import { buildView } from "./rows";
import { block as blk, message } from "../testing/blocks";

const msg = (role: string, blocks: Block[]): Msg => message(role, blocks);

const messages: Msg[] = [
  msg("user", [blk("text", { text: "hi" })]),
  msg("assistant", [
    blk("thinking", { text: "hmm" }),
    blk("tool_use", { toolName: "Bash", toolId: "t1", toolInput: "{}" }),
    blk("tool_use", { toolName: "Read", toolId: "t2" }),
  ]),
  msg("user", [
    blk("tool_result", { toolId: "t1", text: "ok" }),
    blk("image", { toolId: "t1", imageSrc: "data:image/png;base64,AA==" }),
  ]),
  msg("user", [blk("tool_result", { toolId: "zz", text: "lost" })]),
  msg("assistant", [blk("thinking", { thinkingUnavailable: true })]),
  msg("assistant", [blk("text", { text: "" })]),
];

describe("transcript view", () => {
  it("pairs results and result images with their calls and hides the paired copies", () => {
    const v = buildView(messages, { showThinking: true, showToolCalls: true });
    expect(v.visible).toEqual([0, 1, 3, 4]);
    const tools = v.items(1).filter((i) => i.kind === "tool");
    expect(tools).toHaveLength(2);
    const [t1, t2] = tools as Extract<ReturnType<typeof v.items>[number], { kind: "tool" }>[];
    expect(t1.result?.text).toBe("ok");
    expect(t1.images).toHaveLength(1);
    expect(t2.result).toBeNull();
    expect(v.items(3).map((i) => i.kind)).toEqual(["orphanResult"]);
  });

  it("honours the thinking and tool-call preferences", () => {
    const v = buildView(messages, { showThinking: false, showToolCalls: false });
    expect(v.visible).toEqual([0]);
    const w = buildView(messages, { showThinking: true, showToolCalls: false });
    expect(w.visible).toEqual([0, 1, 4]);
    expect(w.items(1).map((i) => i.kind)).toEqual(["thinking"]);
  });

  it("keeps blocks of unknown kinds visible", () => {
    const v = buildView([msg("assistant", [blk("hologram", { text: "x" })])], {
      showThinking: true,
      showToolCalls: true,
    });
    expect(v.items(0).map((i) => i.kind)).toEqual(["unknown"]);
  });
});
