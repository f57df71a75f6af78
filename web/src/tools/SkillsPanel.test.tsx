// @vitest-environment jsdom
import { Fragment, h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TypedCall } from "../api";
import { setLanguage } from "../i18n";
import { memoryStore } from "../prefs";
import { SkillsPanel } from "./SkillsPanel";
import { ToolsScreen } from "./ToolsScreen";
import type { SkillBody, SkillDetail, SkillEntry, SkillRef } from "./skills_types";
import { unsaved } from "../app/unsaved";
import { UnsavedQuestion } from "../app/UnsavedQuestion";
import { holdCalls } from "../testing/held";

const rev = { exists: true, bytes: 4, modifiedMs: 1, sha256: null };
const entry = (name: string): SkillEntry => ({
  name,
  refs: [],
  bodies: [],
  badges: [],
  risk: "none",
  truncated: false,
  description: null,
  git: null,
});
const detail = (name: string, bodies: SkillBody[] = []): SkillDetail => ({
  name,
  refs: [],
  bodies,
  primary: "/h/skills/" + name,
  frontmatter: null,
  files: [
    { path: "SKILL.md", bytes: 4 },
    { path: "notes.md", bytes: 4 },
  ],
  findings: [],
  risk: "none",
  truncated: false,
  git: null,
});

const moveAlpha = { kind: "move", path: "/h/skills/alpha", target: "/h/main/alpha", note: null };

/** Two skills of two files each; every file reads as its own path. A skill change previews
 * as its steps (one move of alpha's folder unless told) and applies; once applied, the
 * skill's primary folder is `primaryAfter` when given, and the commands of `after` answer
 * in their own way. */
function backend(
  bodies: SkillBody[] = [],
  steps: object[] = [moveAlpha],
  primaryAfter?: string,
  after: Record<string, () => unknown> = {},
) {
  let applied = false;
  const api = vi.fn(async (command: string, args: Record<string, unknown>) => {
    if (applied && after[command]) return after[command]();
    switch (command) {
      case "tools_scan_skills":
        return {
          home: "/h",
          defaultMain: "/h/skills",
          stores: [],
          suggestedMain: "/h/main",
          skills: [entry("alpha"), entry("beta")],
          summary: { total: 2, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
        };
      case "tools_skill_detail":
        return {
          ...detail(args.name as string, bodies),
          ...(applied && primaryAfter ? { primary: primaryAfter } : {}),
        };
      case "tools_adopt_skills":
      case "tools_toggle_skill":
      case "tools_delete_body":
      case "tools_unlink_ref":
        applied ||= !args.dryRun;
        return {
          dryRun: args.dryRun,
          steps: steps.map((st) => ({ ...st, done: !args.dryRun })),
          conflicts: [],
          ticket: args.dryRun ? "T" : null,
        };
      case "tools_list_skill_files":
        return { files: detail("x").files, truncated: false };
      case "list_projects":
        return [{ displayPath: "/w", exists: true }];
      case "tools_scan_mcp":
        throw new Error("no MCP here");
      case "tools_read_skill_file":
        return { rel: args.rel, text: `${args.body}/${args.rel}`, bytes: 4, binary: false, truncated: false, rev };
      default:
        return undefined;
    }
  });
  return api as unknown as TypedCall;
}

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  setLanguage("en");
  unsaved.clear();
});

async function settle() {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
}

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => root.querySelector<T>(sel);

async function click(sel: string) {
  const el = $(sel);
  if (!el) throw new Error("no " + sel + " in " + root.innerHTML);
  await act(async () => el.click());
  await settle();
}

async function type(text: string) {
  const area = $<HTMLTextAreaElement>(".skill-editor textarea")!;
  await act(async () => {
    area.value = text;
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** The panel (or the whole screen) with skill alpha's SKILL.md open in the editor. */
async function opened(screen?: { onClose: () => void }, api = backend()) {
  root = document.createElement("div");
  document.body.append(root);
  const kv = memoryStore();
  // The page's question, as the application shows it beside every screen.
  await act(async () =>
    render(
      h(
        Fragment,
        null,
        screen ? h(ToolsScreen, { api, kv, ...screen }) : h(SkillsPanel, { api, kv, project: null }),
        h(UnsavedQuestion, {}),
      ),
      root,
    ),
  );
  await settle();
  await click('.skill-row[data-name="alpha"]');
  await click('.skill-file[data-path="SKILL.md"]');
  expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("/h/skills/alpha/SKILL.md");
}

const saveDisabled = () => $<HTMLButtonElement>(".skill-editor button.save")!.disabled;
const question = () => $(".leave-question");

describe("the skill file editor", () => {
  it("offers Save and marks the file only while the text differs from what was read", async () => {
    await opened();
    expect(saveDisabled()).toBe(true);
    expect($(".unsaved-mark")).toBeNull();
    await type("edited");
    expect(saveDisabled()).toBe(false);
    expect($(".skill-editor header .unsaved-mark")).not.toBeNull();
    expect($('.skill-file[data-path="SKILL.md"] + .unsaved-mark')).not.toBeNull();
    await type("/h/skills/alpha/SKILL.md");
    expect(saveDisabled()).toBe(true);
    expect($(".unsaved-mark")).toBeNull();
  });

  it.each([
    ["another file", '.skill-file[data-path="notes.md"]', "notes.md", "alpha"],
    ["another skill", '.skill-row[data-name="beta"]', null, "beta"],
    ["closing the file", ".skill-editor .close-editor", null, "alpha"],
  ])("asks before %s drops unsaved changes; keeping them changes nothing", async (_, target, rel, skill) => {
    await opened();
    await type("my edit");
    await click(target);
    expect(question()?.textContent).toContain("Discard the changes to SKILL.md?");
    await click(".leave-question .keep-editing");
    expect(question()).toBeNull();
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
    expect($(".skill-detail")!.dataset.name).toBe("alpha");

    await click(target);
    await click(".leave-question .discard-changes");
    expect(question()).toBeNull();
    expect($(".skill-detail")!.dataset.name).toBe(skill);
    expect($(".skill-editor")?.dataset.rel ?? null).toBe(rel);
    expect($(".unsaved-mark")).toBeNull();
  });

  it("leaves a file without unsaved changes at once, and asks in the page's language", async () => {
    await opened();
    await click('.skill-file[data-path="notes.md"]');
    expect(question()).toBeNull();
    expect($(".skill-editor")!.dataset.rel).toBe("notes.md");

    setLanguage("ja");
    await type("編集");
    await click('.skill-row[data-name="beta"]');
    expect(question()?.textContent).toContain("notes.md の変更を破棄しますか？");
    expect($(".leave-question .keep-editing")!.textContent).toBe("編集を続ける");
    expect(document.activeElement).toBe($(".leave-question .keep-editing"));
  });

  it("asks before the screen switches the workspace or closes", async () => {
    const onClose = vi.fn();
    await opened({ onClose });
    await type("my edit");
    const workspace = $<HTMLSelectElement>("select.tools-project")!;
    await act(async () => {
      workspace.value = "/w";
      workspace.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    await click(".leave-question .keep-editing");
    expect(workspace.value).toBe("");
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");

    await click(".tools-top button.close");
    expect(question()).not.toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    await click(".leave-question .discard-changes");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("asks before the page's rail takes the user to another screen", async () => {
    const elsewhere = vi.fn();
    const rail = () => act(() => unsaved.leave((w) => w.screen === "tools", elsewhere));
    await opened({ onClose: vi.fn() });
    rail();
    expect(question()).toBeNull();
    expect(elsewhere).toHaveBeenCalledOnce();

    await type("my edit");
    rail();
    await settle();
    expect(question()?.textContent).toContain("Discard the changes to SKILL.md?");
    await click(".leave-question .keep-editing");
    expect(elsewhere).toHaveBeenCalledOnce();
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
    rail();
    await settle();
    await click(".leave-question .discard-changes");
    expect(elsewhere).toHaveBeenCalledTimes(2);
  });

  it("holds the window's close and the tab's unload only while an edit is unsaved", async () => {
    const exit = vi.fn();
    await opened({ onClose: vi.fn() });
    const stopGuard = unsaved.guardUnload(window);
    const unloadHeld = () => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const close = () => {
      let held = false;
      act(() => void (held = unsaved.close(exit)));
      return held;
    };
    expect(close()).toBe(false);
    expect(unloadHeld()).toBe(false);

    await type("my edit");
    expect(unloadHeld()).toBe(true);
    expect(close()).toBe(true);
    await settle();
    expect(question()?.textContent).toContain("Discard the changes to SKILL.md?");
    // Asked again while the question is shown, the window stays open, and one question shows.
    expect(close()).toBe(true);
    await settle();
    expect(root.querySelectorAll(".leave-question")).toHaveLength(1);
    await click(".leave-question .keep-editing");
    expect(exit).not.toHaveBeenCalled();
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");

    expect(close()).toBe(true);
    await settle();
    await click(".leave-question .discard-changes");
    expect(exit).toHaveBeenCalledOnce();
    expect(unloadHeld()).toBe(false);
    // Another screen holds nothing: the window closes as it always did.
    act(() => render(null, root));
    expect(unsaved.close(exit)).toBe(false);
    stopGuard();
  });

  it("joins a close of the window to the open question, which then says it closes the window", async () => {
    const exit = vi.fn();
    await opened();
    await type("my edit");
    await click('.skill-row[data-name="beta"]');
    expect($(".leave-question .discard-changes")!.textContent).toBe("Discard changes");
    expect(unsaved.close(exit)).toBe(true);
    await settle();
    expect(root.querySelectorAll(".leave-question")).toHaveLength(1);
    expect(question()?.textContent).toContain("Discard the changes to SKILL.md?");
    expect(question()?.textContent).toContain("lost when the window closes");
    expect($(".leave-question .discard-changes")!.textContent).toBe("Discard and close");
    // Kept, both ways out are dropped: the skill and the window stay.
    await click(".leave-question .keep-editing");
    expect(question()).toBeNull();
    expect(exit).not.toHaveBeenCalled();
    expect($(".skill-detail")!.dataset.name).toBe("alpha");

    await click('.skill-row[data-name="beta"]');
    act(() => void unsaved.close(exit));
    await settle();
    await click(".leave-question .discard-changes");
    expect(question()).toBeNull();
    expect(exit).toHaveBeenCalledOnce();
  });
});

describe("the skill detail", () => {
  it("keeps each skill's choice to keep its folders on Delete while the page runs", async () => {
    const api = backend();
    await opened(undefined, api);
    const keep = () => $<HTMLInputElement>(".delete-group input[type=checkbox]")!;
    await act(async () => keep().click());
    await click('.skill-row[data-name="beta"]');
    expect(keep().checked).toBe(false);
    // Another screen and back: the panel is drawn anew.
    render(null, root);
    root.remove();
    await opened(undefined, api);
    expect(keep().checked).toBe(true);
    await click(".delete-skill");
    expect((api as unknown as ReturnType<typeof vi.fn>).mock.calls.at(-1)).toEqual([
      "tools_delete_skill",
      expect.objectContaining({ name: "alpha", opts: { keepBodies: true }, dryRun: true }),
    ]);
    expect(unsaved.any).toBe(false);
  });
});

describe("a skill change while a file of the skill has unsaved edits", () => {
  const outside: SkillBody = {
    path: "/h/skills/alpha",
    store: "/h/skills",
    files: 2,
    bytes: 8,
    modified: null,
    risk: "none",
    truncated: false,
  };
  const applied = (api: TypedCall) =>
    (api as unknown as ReturnType<typeof vi.fn>).mock.calls.filter(([c, a]) => c === "tools_adopt_skills" && !a.dryRun);

  it("says so and keeps the edit unless the user discards it", async () => {
    const api = backend([outside]);
    await opened(undefined, api);
    // Nothing unsaved: the usual confirmation.
    await click(".skill-actions .adopt");
    expect($(".change-dialog[data-phase='confirm']")).not.toBeNull();
    expect($(".change-unsaved")).toBeNull();
    await click(".change-dialog footer button:not(.confirm)");

    await type("my edit");
    await click(".skill-actions .adopt");
    expect($(".change-unsaved")?.textContent).toContain("SKILL.md has unsaved edits");
    expect(document.activeElement).toBe($(".change-dialog .keep-editing"));
    await click(".change-dialog .keep-editing");
    expect($(".change-dialog")).toBeNull();
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
    expect(applied(api)).toEqual([]);

    await click(".skill-actions .adopt");
    expect($(".change-dialog .confirm")!.textContent).toBe("Discard edits and apply");
    await click(".change-dialog .confirm");
    expect(applied(api)).toHaveLength(1);
    // Discarded as the button said: the editor shows the file as it is on disk.
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("/h/skills/alpha/SKILL.md");
    expect($(".unsaved-mark")).toBeNull();
  });

  it("does not warn about a change that leaves the file where it is, and keeps the edit through it", async () => {
    // The link of another store removed: the skill's primary folder becomes another one.
    const unlink = { kind: "unlink", path: "/h/.claude/skills/alpha", target: "/h/skills/alpha", note: null };
    const api = backend([outside], [unlink], "/h/other/alpha");
    await opened(undefined, api);
    await type("my edit");
    await click(".skill-actions .adopt");
    expect($(".change-unsaved")).toBeNull();
    expect($(".change-dialog .confirm")!.textContent).toBe("Apply");
    await click(".change-dialog .confirm");
    expect(applied(api)).toHaveLength(1);
    await click(".change-dialog .close-change");
    expect($(".skill-primary code")!.textContent).toBe("/h/other/alpha");
    // Still the file it was, named in full now that the list shows another folder's files.
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
    expect($(".skill-editor header code")!.textContent).toBe("/h/skills/alpha/SKILL.md");
    expect($(".skill-editor header .unsaved-mark")).not.toBeNull();
    expect($(".skill-files .unsaved-mark")).toBeNull();
    // Opening the file from the list opens the new primary folder's, after asking.
    await click('.skill-file[data-path="SKILL.md"]');
    await click(".leave-question .discard-changes");
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("/h/other/alpha/SKILL.md");
  });

  const gone = () => {
    throw new Error("The selected workspace is no longer available");
  };
  it.each<[string, Record<string, () => unknown>, string]>([
    [
      "the stores cannot be read again",
      { tools_scan_skills: gone, tools_skill_detail: gone },
      "The skills could not be read again; the list below is the one read before. Reason: " +
        "The selected workspace is no longer available.",
    ],
    [
      "the skill is no longer in the stores",
      {
        tools_scan_skills: () => ({
          home: "/h",
          defaultMain: "/h/skills",
          stores: [],
          suggestedMain: "/h/main",
          skills: [entry("beta")],
          summary: { total: 1, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
        }),
        tools_skill_detail: () => {
          throw new Error("No skill named alpha");
        },
      },
      "This skill could not be read again; what is shown is what was read before. Reason: There is no skill named alpha.",
    ],
  ])("keeps the editor and its text when %s after the change, and says so", async (_, after, said) => {
    const unlink = { kind: "unlink", path: "/h/.claude/skills/alpha", target: "/h/skills/alpha", note: null };
    await opened(undefined, backend([outside], [unlink], undefined, after));
    await type("my edit");
    await click(".skill-actions .adopt");
    await click(".change-dialog .confirm");
    await click(".change-dialog .close-change");
    expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
    expect($(".skill-detail")!.dataset.name).toBe("alpha");
    expect([...root.querySelectorAll(".tools-error")].map((e) => e.textContent)).toContain(said);
    expect(unsaved.works().map((w) => w.label())).toEqual(["SKILL.md"]);
  });

  describe("that can leave the skill with no folder to read", () => {
    const link = (path: string): SkillRef => ({
      path,
      store: path.slice(0, path.lastIndexOf("/")),
      agents: ["claude"],
      reachedBy: ["claude"],
      health: { state: "linked" },
      hops: [{ from: path, to: "/h/skills/alpha", exists: true }],
      resolved: "/h/skills/alpha",
    });
    /** Skill alpha read through `links` until a change is applied, and with no folder to
     * read after it: no entry, no body, no primary folder. */
    function linkedOnly(links: string[], steps: object[]) {
      const base = backend([outside], steps, undefined, {
        tools_skill_detail: () => ({ ...detail("alpha"), refs: [], files: [], primary: null }),
      });
      return vi.fn(async (command: string, args: Record<string, unknown>) => {
        const answer = (await base(command as never, args as never)) as SkillDetail;
        return command === "tools_skill_detail" && answer.primary !== null
          ? { ...answer, refs: links.map(link) }
          : answer;
      }) as unknown as TypedCall;
    }
    const unlinkStep = (path: string) => ({ kind: "unlink", path, target: "/h/skills/alpha", note: null });

    it("warns before the last link goes, and the editor closes only once its edits are discarded", async () => {
      const only = "/h/.claude/skills/alpha";
      const api = linkedOnly([only], [unlinkStep(only)]);
      await opened(undefined, api);
      await type("my edit");
      await click(`.skill-ref[data-path="${only}"] .unlink`);
      expect($(".change-unsaved")?.textContent).toBe(
        "SKILL.md has unsaved edits. After this change the skill has no folder that can be read, " +
          "and the edits could no longer be saved: keep editing to save them first.",
      );
      await click(".change-dialog .keep-editing");
      expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");

      await click(`.skill-ref[data-path="${only}"] .unlink`);
      await click(".change-dialog .confirm");
      await click(".change-dialog .close-change");
      expect($(".skill-nobody")).not.toBeNull();
      expect($(".skill-editor")).toBeNull();
      expect(unsaved.any).toBe(false);
    });

    it("keeps the editor and its text when the skill turns out to have no folder left", async () => {
      // One of two links goes; the other is found broken when the skill is read again.
      const links = ["/h/.claude/skills/alpha", "/h/.codex/skills/alpha"];
      await opened(undefined, linkedOnly(links, [unlinkStep(links[0])]));
      await type("my edit");
      await click(`.skill-ref[data-path="${links[0]}"] .unlink`);
      expect($(".change-unsaved")).toBeNull();
      await click(".change-dialog .confirm");
      await click(".change-dialog .close-change");
      expect($(".skill-nobody")).not.toBeNull();
      expect($<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe("my edit");
      // Named in full: no file list shows its folder any more.
      expect($(".skill-editor header code")!.textContent).toBe("/h/skills/alpha/SKILL.md");
      expect(unsaved.works().map((w) => w.label())).toEqual(["/h/skills/alpha/SKILL.md"]);
      await click(".skill-editor .close-editor");
      expect(question()?.textContent).toContain("Discard the changes to /h/skills/alpha/SKILL.md?");
      await click(".leave-question .discard-changes");
      expect($(".skill-editor")).toBeNull();
    });
  });
});

describe("a change of workspace", () => {
  const scanOf = (...names: string[]) => ({
    home: "/h",
    defaultMain: "/h/skills",
    stores: [],
    suggestedMain: "/h/main",
    skills: names.map(entry),
    summary: { total: names.length, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
  });

  it.each([
    ["answered", (c: { answer(v: unknown): void }) => c.answer(scanOf("from-a"))],
    ["failed", (c: { refuse(m: string): void }) => c.refuse("The selected workspace is no longer available")],
  ])("lists the skills of the workspace chosen last when the earlier reading is %s after it", async (_, older) => {
    const held = holdCalls(["tools_scan_skills"], async () => undefined);
    const api = held.call as unknown as TypedCall;
    const kv = memoryStore();
    root = document.createElement("div");
    document.body.append(root);
    const show = (project: string | null) => act(async () => render(h(SkillsPanel, { api, kv, project }), root));
    await show(null);
    await act(async () => held.find("tools_scan_skills", { cwd: null }).answer(scanOf("from-none")));
    await show("/a");
    await show("/b");
    await act(async () => held.find("tools_scan_skills", { cwd: "/b" }).answer(scanOf("from-b")));
    await settle();
    await act(async () => older(held.find("tools_scan_skills", { cwd: "/a" })));
    await settle();
    expect([...root.querySelectorAll(".skill-row")].map((e) => (e as HTMLElement).dataset.name)).toEqual(["from-b"]);
    expect($(".tools-error")).toBeNull();
    expect($(".skills-scanning")).toBeNull();
  });
});

describe("a skill's detail read again after each save", () => {
  it("shows the latest reading when an earlier one answers last", async () => {
    const base = backend() as unknown as (command: string, args: Record<string, unknown>) => Promise<unknown>;
    const held = holdCalls(["tools_skill_detail"], base);
    let holding = false;
    const api = ((command: string, args: Record<string, unknown>) =>
      command === "tools_write_skill_file"
        ? Promise.resolve(rev)
        : holding && command === "tools_skill_detail"
          ? held.call(command, args)
          : base(command, args)) as unknown as TypedCall;
    await opened(undefined, api);
    holding = true;
    for (const text of ["one", "two"]) {
      await type(text);
      await click(".skill-editor button.save");
    }
    expect(held.held).toHaveLength(2);
    const [first, second] = held.held;
    const withFile = (path: string) => ({
      ...detail("alpha"),
      files: [
        { path: "SKILL.md", bytes: 3 },
        { path, bytes: 1 },
      ],
    });
    await act(async () => second.answer(withFile("after-two.md")));
    await settle();
    await act(async () => first.answer(withFile("after-one.md")));
    await settle();
    expect([...root.querySelectorAll<HTMLElement>(".skill-file")].map((f) => f.dataset.path)).toEqual([
      "SKILL.md",
      "after-two.md",
    ]);
  });
});
