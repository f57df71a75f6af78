// @vitest-environment jsdom
import { Fragment, h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TypedCall } from "../api";
import { ChangeFlow } from "./SkillChanges";
import type { AdoptConflict, SkillChange, WriteReport } from "./skill_changes";
import { unsaved } from "../app/unsaved";
import { UnsavedQuestion } from "../app/UnsavedQuestion";

const STALE = "Tool changes or files no longer match the approved preview. Preview again before saving.";

const conflict: AdoptConflict = {
  name: "pdf",
  main: { path: "/h/.agents/skills/pdf", files: 2, bytes: 30, modified: 1_700_000_000_000, truncated: false },
  external: { path: "/h/.claude/skills/pdf", files: 2, bytes: 31, modified: null, truncated: false },
  files: [
    { path: "SKILL.md", status: "different", mainBytes: 10, externalBytes: 11 },
    { path: "a.txt", status: "same", mainBytes: 20, externalBytes: 20 },
  ],
  skillMd: {
    plus: 1,
    minus: 1,
    truncated: false,
    clipped: false,
    hunks: [
      {
        oldStart: 1,
        newStart: 1,
        lines: [
          { kind: "ctx", oldNo: 1, newNo: 1, text: "a" },
          { kind: "del", oldNo: 2, newNo: null, text: "b" },
          { kind: "add", oldNo: null, newNo: 2, text: "c" },
        ],
      },
    ],
  },
  suggestedRename: "pdf-from-claude",
  mainInStore: true,
};

const adopt: SkillChange = {
  command: "tools_adopt_skills",
  args: { items: [{ name: "pdf", body: "/h/.claude/skills/pdf", resolution: null }], mainStore: "/h/.agents/skills" },
};
const steps = [
  { kind: "move" as const, path: "/h/.claude/skills/pdf", target: "/h/.agents/skills/pdf-x", note: null, done: false },
  { kind: "link" as const, path: "/h/.claude/skills/pdf", target: "/h/.agents/skills/pdf-x", note: null, done: false },
];

type Call = { command: string; args: Record<string, unknown> };

function backend(answer: (c: Call) => WriteReport | Error) {
  const calls: Call[] = [];
  const api = vi.fn(async (command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    const a = answer({ command, args });
    if (a instanceof Error) throw a;
    return a;
  });
  return { api: api as unknown as TypedCall, calls };
}

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
});

async function mount(api: TypedCall, change: SkillChange, onApplied = vi.fn()) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    render(
      h(ChangeFlow, { api, project: "/w", request: { change, title: "Gather" }, onApplied, onClose: () => {} }),
      root,
    );
  });
  await settle();
  return onApplied;
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

async function click(sel: string) {
  const el = root.querySelector<HTMLElement>(sel);
  if (!el) throw new Error("no " + sel + " in " + root.innerHTML);
  await act(async () => el.click());
  await settle();
}

const phase = () => root.querySelector("[data-phase]")?.getAttribute("data-phase");

describe("a skill change", () => {
  it("answers a conflict, previews again with the resolution, applies with the ticket", async () => {
    const { api, calls } = backend(({ args }) => {
      const items = (args.items as { resolution: unknown }[]) ?? [];
      if (args.dryRun && items[0].resolution === null)
        return { dryRun: true, steps: [], conflicts: [conflict], ticket: null };
      if (args.dryRun) return { dryRun: true, steps, conflicts: [], ticket: "T1" };
      return { dryRun: false, steps: steps.map((s) => ({ ...s, done: true })), conflicts: [], ticket: null };
    });
    const onApplied = await mount(api, adopt);
    expect(phase()).toBe("conflicts");
    // Both sides, the file list and the SKILL.md hunk drawn as a diff.
    expect(root.querySelector(".side-main .side-path")?.textContent).toBe("/h/.agents/skills/pdf");
    expect(root.querySelector(".side-external .side-path")?.textContent).toBe("/h/.claude/skills/pdf");
    expect([...root.querySelectorAll(".conflict-files tr")].map((r) => r.getAttribute("data-status"))).toEqual([
      "different",
      "same",
    ]);
    expect([...root.querySelectorAll(".diff-hunk tr")].map((r) => r.className)).toEqual([
      "diff-head",
      "diff-ctx",
      "diff-del",
      "diff-add",
    ]);
    expect(root.querySelector<HTMLButtonElement>(".preview-again")?.disabled).toBe(true);
    expect(unsaved.any).toBe(false);

    await click('input[value="keepBoth"]');
    // Choices made hold the page's close until they are previewed again.
    expect(unsaved.works().map((w) => [w.label(), w.keeping])).toEqual([["the choices for “Gather”", "asked"]]);
    const rename = root.querySelector<HTMLInputElement>("input.rename")!;
    expect(rename.value).toBe("pdf-from-claude");
    await act(async () => {
      rename.value = "pdf-x";
      rename.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(".preview-again");
    expect(phase()).toBe("confirm");
    expect(unsaved.any).toBe(false);
    expect(calls[1].args.items).toEqual([
      { name: "pdf", body: "/h/.claude/skills/pdf", resolution: { kind: "keepBoth", value: "pdf-x" } },
    ]);
    expect([...root.querySelectorAll(".change-step")].map((s) => s.getAttribute("data-kind"))).toEqual([
      "move",
      "link",
    ]);

    await click(".confirm");
    expect(phase()).toBe("applied");
    expect(calls[2].args).toMatchObject({ dryRun: false, ticket: "T1", cwd: "/w", mainStore: "/h/.agents/skills" });
    expect(calls[2].args.items).toEqual(calls[1].args.items);
    expect(onApplied).toHaveBeenCalledTimes(1);
  });

  it("says there is nothing to do when the plan has no steps", async () => {
    const { api, calls } = backend(() => ({ dryRun: true, steps: [], conflicts: [], ticket: null }));
    await mount(api, { command: "tools_unlink_ref", args: { path: "/s/a" } });
    expect(phase()).toBe("nothing");
    expect(calls).toHaveLength(1);
    expect(calls[0].args).toEqual({ path: "/s/a", cwd: "/w", dryRun: true, ticket: null });
  });

  it("shows a refused apply verbatim, line by line, rescans, and previews again", async () => {
    const multi =
      "Cannot move /a to /b: Invalid cross-device link. Skill migration requires a same-volume rename.\nRolled back, nothing changed.";
    let applies = 0;
    const { api, calls } = backend(({ args }) => {
      if (args.dryRun) return { dryRun: true, steps, conflicts: [], ticket: "T" + calls.length };
      applies += 1;
      return new Error(applies === 1 ? multi : STALE);
    });
    const onApplied = await mount(api, adopt);
    await click(".confirm");
    expect(phase()).toBe("failed");
    expect(root.querySelector("pre.change-error")?.textContent).toBe(multi);
    expect(onApplied).toHaveBeenCalledTimes(1);

    await click(".preview-again");
    expect(phase()).toBe("confirm");
    await click(".confirm");
    expect(root.querySelector("pre.change-error")?.textContent).toBe(STALE);
    expect(root.querySelector(".change-failed-head")?.textContent).toMatch(/preview has expired/);
    expect(calls.map((c) => [c.args.dryRun, c.args.ticket])).toEqual([
      [true, null],
      [false, "T1"],
      [true, null],
      [false, "T3"],
    ]);
  });

  it("says so when an earlier change cut short was settled first, rescans, and previews again", async () => {
    const SETTLED =
      "An interrupted skill change was rolled back: what it had done was undone. Review the skills, then preview the change again.";
    const { api, calls } = backend(() =>
      calls.length === 1 ? new Error(SETTLED) : { dryRun: true, steps, conflicts: [], ticket: "T" },
    );
    const onApplied = await mount(api, adopt);
    expect(phase()).toBe("failed");
    expect(root.querySelector(".change-failed-head")?.textContent).toMatch(/cut short earlier .* was settled first/);
    expect(root.querySelector("pre.change-error")?.textContent).toBe(SETTLED);
    expect(onApplied).toHaveBeenCalledTimes(1);
    await click(".preview-again");
    expect(phase()).toBe("confirm");
    expect(calls.map((c) => c.args.dryRun)).toEqual([true, true]);
  });

  it("refuses to apply a plan without a ticket and reports steps an apply left undone", async () => {
    const { api } = backend(() => ({ dryRun: true, steps, conflicts: [], ticket: null }));
    await mount(api, adopt);
    expect(phase()).toBe("expired");

    let n = 0;
    const partial = backend(() =>
      n++ === 0
        ? { dryRun: true, steps, conflicts: [], ticket: "T" }
        : { dryRun: false, steps: [{ ...steps[0], done: true }, steps[1]], conflicts: [], ticket: null },
    );
    render(null, root);
    root.remove();
    await mount(partial.api, adopt);
    await click(".confirm");
    expect(phase()).toBe("failed");
    expect(root.querySelector("pre.change-error")?.textContent).toBe("1 step was not carried out.");
  });
});

describe("the answers to an adoption's conflicts", () => {
  const closeBy: [string, () => Promise<void>][] = [
    ["the dialog's ×", () => click(".change-dialog header button")],
    ["Cancel", () => click(".change-dialog footer button:not(.preview-again)")],
    [
      "Escape",
      async () => {
        await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
        await settle();
      },
    ],
  ];
  it.each(closeBy)("are asked about before %s drops them; unanswered, it closes at once", async (_, close) => {
    const { api } = backend(() => ({ dryRun: true, steps: [], conflicts: [conflict], ticket: null }));
    const onClose = vi.fn();
    root = document.createElement("div");
    document.body.append(root);
    await act(async () => {
      render(
        h(
          Fragment,
          null,
          h(ChangeFlow, {
            api,
            project: "/w",
            request: { change: adopt, title: "Gather" },
            onApplied: vi.fn(),
            onClose,
          }),
          h(UnsavedQuestion, {}),
        ),
        root,
      );
    });
    await settle();
    const question = () => root.querySelector(".leave-question");
    await close();
    expect(question()).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(1);

    await click('input[value="keepBoth"]');
    const rename = root.querySelector<HTMLInputElement>("input.rename")!;
    await act(async () => {
      rename.value = "pdf-x";
      rename.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await close();
    expect(question()?.textContent).toContain("Discard the changes to the choices for “Gather”?");
    expect(onClose).toHaveBeenCalledTimes(1);
    await click(".leave-question .keep-editing");
    expect(root.querySelector<HTMLInputElement>('input[value="keepBoth"]')!.checked).toBe(true);
    expect(root.querySelector<HTMLInputElement>("input.rename")!.value).toBe("pdf-x");
    expect(onClose).toHaveBeenCalledTimes(1);

    await close();
    await click(".leave-question .discard-changes");
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(unsaved.any).toBe(false);
  });
});
