// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import type { TypedCall } from "../api";
import { unsaved } from "../app/unsaved";
import { memoryStore } from "../prefs";
import { holdCalls } from "../testing/held";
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

async function mount(call: TypedCall = api) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(h(ToolsScreen, { api: call, kv: memoryStore(), onClose: () => {} }), root));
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

describe("the MCP server form's refusals", () => {
  const submit = async () => {
    await act(async () => void root.querySelector(".mcp-form")!.dispatchEvent(new Event("submit")));
    await settle();
  };
  const refusal = () => root.querySelector(".mcp-form .form-refusal");

  it.each([
    ["", "npx", "name", "The name is empty: give the server a name."],
    ["   ", "npx", "name", "The name is empty: give the server a name."],
    ["x".repeat(257), "npx", "name", "The name is longer than 256 bytes."],
    ["a\tb", "npx", "name", "The name holds a control character."],
    ["files", " ", "command", "A command is required."],
  ])(
    "refuses the name %j with the command %j beside the field at fault, asking nothing",
    async (name, command, at, text) => {
      const asked: string[] = [];
      await mount((async (c: string, a: Record<string, unknown>) => {
        asked.push(c);
        return (api as unknown as (c: string, a: Record<string, unknown>) => unknown)(c, a);
      }) as unknown as TypedCall);
      await fill("name", name);
      await fill("command", command);
      await submit();
      expect(asked).not.toContain("tools_apply_mcp");
      expect(refusal()?.textContent).toBe(text);
      expect(field(at).getAttribute("aria-invalid")).toBe("true");
      // Beside its field: the next element after it.
      expect(field(at).nextElementSibling).toBe(refusal());
      expect(root.querySelector(".tools-message")).toBeNull();
      await fill(at, at === "name" ? "files" : "npx");
      expect(refusal()).toBeNull();
    },
  );

  it("tells the backend's refusal of a preview beside the form, not at the top of the screen", async () => {
    await mount((async (c: string, a: Record<string, unknown>) => {
      if (c === "tools_apply_mcp")
        return { dryRun: true, steps: [], blocked: [{ reason: "noWritableSource" }], stamps: [] };
      return (api as unknown as (c: string, a: Record<string, unknown>) => unknown)(c, a);
    }) as unknown as TypedCall);
    await fill("name", "files");
    await fill("command", "npx");
    await submit();
    expect(refusal()?.getAttribute("role")).toBe("alert");
    expect(refusal()?.textContent).not.toBe("");
    expect(root.querySelector(".tools-message")).toBeNull();
  });
});

describe("a change of workspace", () => {
  const scanOf = (name: string) => ({
    home: "/h",
    servers: [{ ...SERVER, name }],
    agents: [],
    summary: { servers: 1, active: 1, conflicts: 0 },
  });
  /** Two workspaces to choose; the servers' readings and the plans wait for the test. */
  const held = () =>
    holdCalls(["tools_scan_mcp", "tools_apply_mcp"], (command, args) =>
      command === "list_projects"
        ? Promise.resolve([
            { displayPath: "/a", exists: true },
            { displayPath: "/b", exists: true },
          ])
        : (api as unknown as (c: string, a: Record<string, unknown>) => Promise<unknown>)(command, args),
    );
  const pick = (value: string) =>
    act(async () => {
      const select = root.querySelector<HTMLSelectElement>(".tools-project")!;
      select.value = value;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });

  it.each([
    ["answered", (c: { answer(v: unknown): void }) => c.answer(scanOf("from-a"))],
    ["failed", (c: { refuse(m: string): void }) => c.refuse("The selected workspace is no longer available")],
  ])("shows the servers of the workspace chosen last when the earlier reading is %s after it", async (_, older) => {
    const backend = held();
    await mount(backend.call as unknown as TypedCall);
    await act(async () => backend.find("tools_scan_mcp", { cwd: null }).answer(scanOf("from-none")));
    await pick("/a");
    await pick("/b");
    await act(async () => backend.find("tools_scan_mcp", { cwd: "/b" }).answer(scanOf("from-b")));
    await settle();
    await act(async () => older(backend.find("tools_scan_mcp", { cwd: "/a" })));
    await settle();
    expect([...root.querySelectorAll(".mcp-entry")].map((e) => e.getAttribute("data-name"))).toEqual(["from-b"]);
    expect(root.querySelector(".tools-screen > .tools-error")).toBeNull();
    expect(root.querySelector<HTMLSelectElement>(".tools-project")!.value).toBe("/b");
  });

  it("offers no plan made for the workspace left while it was made", async () => {
    const backend = held();
    await mount(backend.call as unknown as TypedCall);
    await act(async () => backend.find("tools_scan_mcp", { cwd: null }).answer(scanOf("old")));
    await act(async () => root.querySelector<HTMLButtonElement>('.mcp-entry[data-name="old"] .link')!.click());
    await pick("/a");
    await act(async () => backend.find("tools_scan_mcp", { cwd: "/a" }).answer(scanOf("from-a")));
    await act(async () =>
      backend.find("tools_apply_mcp", { cwd: null }).answer({
        dryRun: true,
        steps: [step(false)],
        blocked: [],
        stamps: [],
        failed: null,
      }),
    );
    await settle();
    expect(root.querySelector(".mcp-confirm")).toBeNull();
    expect(root.querySelector(".tools-message")).toBeNull();
  });
});
