import { describe, expect, it, vi } from "vitest";
import { ADMITTED_COMMANDS, makeGate } from "./gate";
import { setLanguage } from "./i18n";

const REFUSAL_PREFIX = "This stage does not offer this operation: ";

describe("gate", () => {
  it("admits exactly the 45 offered commands", () => {
    expect(ADMITTED_COMMANDS.size).toBe(45);
    for (const name of ["data_directory", "benchmark_history", "save_benchmark_comparison", "benchmark_review"]) {
      expect(ADMITTED_COMMANDS.has(name)).toBe(false);
    }
  });

  it("passes admitted calls through with their arguments, what to keep of the answer, and the answer", async () => {
    const invoke = vi.fn(async () => [{ dirName: "p" }]);
    const gate = makeGate(invoke);
    await expect(gate.call("list_projects", { agent: "claude" })).resolves.toEqual([{ dirName: "p" }]);
    expect(invoke).toHaveBeenCalledWith("list_projects", { agent: "claude" });
    const keep = (_member: string, item: unknown) => item;
    await gate.call("read_llm_trace", { agent: "claude", path: "/s.jsonl" }, keep);
    expect(invoke).toHaveBeenLastCalledWith("read_llm_trace", { agent: "claude", path: "/s.jsonl" }, keep);
  });

  it.each(["data_directory", "rename_session", "LIST_PROJECTS", "list_projects ", "", "benchmark_history"])(
    "refuses %j without reaching the backend",
    async (name) => {
      const invoke = vi.fn(async () => null);
      const gate = makeGate(invoke);
      await expect(gate.call(name)).rejects.toThrow(REFUSAL_PREFIX + name);
      expect(invoke).not.toHaveBeenCalled();
    },
  );

  it("lets only the benchmark commands bypass the gate", async () => {
    const invoke = vi.fn(async () => ({ items: [] }));
    const gate = makeGate(invoke);
    await expect(gate.callBenchmark("benchmark_history", { offset: 0, limit: 20 })).resolves.toEqual({ items: [] });
    await expect(gate.callBenchmark("data_directory")).rejects.toThrow(REFUSAL_PREFIX + "data_directory");
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("refuses in the chosen language", async () => {
    const gate = makeGate(vi.fn(async () => null));
    setLanguage("zh");
    try {
      await expect(gate.call("data_directory")).rejects.toThrow("第一阶段未开放此操作：data_directory");
    } finally {
      setLanguage("en");
    }
  });

  it("turns a backend error string into an Error with the same message", async () => {
    const gate = makeGate(async () => {
      throw "Session page limit exceeds 1000";
    });
    await expect(gate.call("list_sessions")).rejects.toThrow(/^Session page limit exceeds 1000$/);
  });
});
