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

const SERVER = {
  name: "old",
  agents: ["claude"],
  inactiveAgents: [],
  conflict: false,
  defs: [
    {
      agent: "claude",
      effective: true,
      source: { scope: "user", path: "/h/.claude.json", writable: true },
      def: { transport: "stdio", command: "old", args: [], env: [], enabled: true },
    },
  ],
};
/** Whether the servers can be read; one server or none. */
const reading = { fails: false, servers: [] as object[] };

/** A workspace without skills, whose MCP changes plan one step and apply. */
const api = (async (command: string, args: Record<string, unknown>) => {
  switch (command) {
    case "tools_scan_mcp":
      if (reading.fails) throw new Error("The selected workspace is no longer available");
      return {
        home: "/h",
        servers: reading.servers,
        agents: [],
        summary: { servers: reading.servers.length, active: 0, conflicts: 0 },
      };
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
  Object.assign(reading, { fails: false, servers: [] });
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
const fill = (name: string, value: string) =>
  act(async () => {
    field(name).value = value;
    field(name).dispatchEvent(new Event("input", { bubbles: true }));
  });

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

  it("stays with what is typed when the servers cannot be read again after a change, and says so", async () => {
    reading.servers = [SERVER];
    await mount();
    await fill("name", "files");
    await act(async () => root.querySelector<HTMLButtonElement>('.mcp-entry[data-name="old"] .link')!.click());
    await settle();
    reading.fails = true;
    await act(async () => root.querySelector<HTMLButtonElement>(".mcp-confirm .confirm")!.click());
    await settle();
    await act(async () => root.querySelector<HTMLButtonElement>(".mcp-confirm .close-change")!.click());
    expect(field("name").value).toBe("files");
    expect(root.querySelector(".mcp-entry")).not.toBeNull();
    expect(root.querySelector(".tools-error")!.textContent).toBe(
      "The MCP servers could not be read again; the list below is the one read before. Reason: " +
        "The selected workspace is no longer available.",
    );
  });

  it("shows a server being typed on return even when the servers cannot be read", async () => {
    await mount();
    await fill("command", "npx");
    render(null, root);
    root.remove();
    reading.fails = true;
    await mount();
    expect(field("command").value).toBe("npx");
    expect(root.querySelector(".mcp-entries")).toBeNull();
    expect(root.querySelector(".tools-error")!.textContent).toBe("The selected workspace is no longer available.");
  });
});
