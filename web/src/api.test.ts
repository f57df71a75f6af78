import { describe, expect, it, vi } from "vitest";
import { CATALOGUE, commandsRoutedBy, typedCall, type Args } from "./api";
import { ADMITTED_COMMANDS, BENCHMARK_COMMANDS, makeGate } from "./gate";

describe("command catalogue and gate", () => {
  it("admits through the gate exactly the catalogue's gated commands, in order", () => {
    expect([...ADMITTED_COMMANDS]).toEqual(commandsRoutedBy("gate"));
    expect(ADMITTED_COMMANDS.size).toBe(45);
  });

  it("lets exactly the catalogue's benchmark commands around the gate", () => {
    expect([...BENCHMARK_COMMANDS]).toEqual(commandsRoutedBy("benchmark"));
  });

  it("refuses every command the catalogue says the page never sends", async () => {
    const invoke = vi.fn(async () => null);
    const gate = makeGate(invoke);
    for (const name of commandsRoutedBy("never")) {
      await expect(gate.call(name)).rejects.toThrow(name);
      await expect(gate.callBenchmark(name)).rejects.toThrow(name);
    }
    expect(invoke).not.toHaveBeenCalled();
  });

  it("knows each of the backend's 49 commands once", () => {
    expect(Object.keys(CATALOGUE)).toHaveLength(49);
  });

  it("passes typed calls through unchanged", async () => {
    const invoke = vi.fn(async () => ({ total: 0, sessions: [] }));
    const call = typedCall(makeGate(invoke).call);
    const args: Args<"list_sessions"> = { agent: "claude", projectKey: "-p", offset: 0, limit: 50 };
    const page = await call("list_sessions", args);
    expect(page.sessions).toEqual([]);
    expect(invoke).toHaveBeenCalledWith("list_sessions", args);
  });
});
