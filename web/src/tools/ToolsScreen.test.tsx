// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { TypedCall } from "../api";
import { unsaved } from "../app/unsaved";
import { memoryStore } from "../prefs";
import { ToolsScreen } from "./ToolsScreen";

const step = (done: boolean) => ({
  agent: "claude",
  name: "files",
  kind: "add",
  path: "/h/.claude.json",
  before: null,
  after: "npx files",
  note: null,
  shadowedBy: null,
  done,
});

/** A workspace without servers or skills, whose MCP changes plan one step and apply. */
const api = (async (command: string, args: Record<string, unknown>) => {
  switch (command) {
    case "tools_scan_mcp":
      return { home: "/h", servers: [], agents: [], summary: { servers: 0, active: 0, conflicts: 0 } };
    case "tools_apply_mcp":
      return { dryRun: args.dryRun, steps: [step(!args.dryRun)], blocked: [], stamps: [], failed: null };
    case "list_projects":
      return [];
    default:
      throw new Error(`Command ${command} not found`);
  }
}) as unknown as TypedCall;

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });

async function mount() {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(ToolsScreen, { api, kv: memoryStore(), onClose: () => {} }), root));
  await settle();
}

const field = (name: string) => root.querySelector<HTMLInputElement>(`.mcp-form [name=${name}]`)!;

describe("the MCP server form", () => {
  it("keeps what is typed when the screen closes, as unsaved work until it is applied", async () => {
    await mount();
    for (const [name, value] of [
      ["name", "files"],
      ["command", "npx"],
    ]) {
      await act(async () => {
        field(name).value = value;
        field(name).dispatchEvent(new Event("input", { bubbles: true }));
      });
    }
    expect(unsaved.works().map((w) => [w.label(), w.keeping])).toEqual([["the MCP server form", "kept"]]);
    render(null, root);
    root.remove();

    await mount();
    expect([field("name").value, field("command").value]).toEqual(["files", "npx"]);
    await act(async () => void root.querySelector(".mcp-form")!.dispatchEvent(new Event("submit")));
    await settle();
    await act(async () => root.querySelector<HTMLButtonElement>(".mcp-confirm .confirm")!.click());
    await settle();
    expect(root.querySelector(".mcp-confirm")?.getAttribute("data-phase")).toBe("done");
    expect([field("name").value, field("command").value]).toEqual(["", ""]);
    expect(unsaved.any).toBe(false);
  });
});
