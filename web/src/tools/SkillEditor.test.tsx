// @vitest-environment jsdom
import { Fragment, h, render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TypedCall } from "../api";
import { setLanguage, t } from "../i18n";
import { memoryStore } from "../prefs";
import { SkillEditor, SkillsPanel } from "./SkillsPanel";
import type { FileRev, SkillDetail, SkillFileText } from "./skills_types";
import { unsaved } from "../app/unsaved";
import { UnsavedQuestion } from "../app/UnsavedQuestion";

const rev = { exists: true, bytes: 5, modifiedMs: 1, sha256: "ab" };
const plain: SkillFileText = {
  rel: "f.md",
  text: "caf\uFFFD",
  bytes: 5,
  binary: false,
  truncated: false,
  notUtf8: false,
  rev,
};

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

async function mount(node: ComponentChild) {
  root = document.createElement("div");
  document.body.append(root);
  await act(async () => render(node, root));
  await settle();
}

describe("the skill file editor's read-only files", () => {
  it.each([
    ["binary", { binary: true, text: "" }, "skills.readOnlyBinary"],
    ["cut off", { truncated: true }, "skills.readOnlyTruncated"],
    ["not UTF-8", { notUtf8: true }, "skills.readOnlyNotUtf8"],
  ] as const)("shows a %s file read-only with its notice and never saves it", async (_, flags, notice) => {
    const api = vi.fn(async (command: string) => {
      if (command === "tools_read_skill_file") return { ...plain, ...flags };
      if (command === "tools_list_skill_files") return { files: [], truncated: false };
      throw new Error("unexpected " + command);
    });
    await mount(
      h(SkillEditor, { api: api as unknown as TypedCall, project: null, body: "/b", rel: "f.md", onClose() {} }),
    );
    expect(root.querySelector(".read-only")!.textContent).toBe(t(notice));
    const area = root.querySelector<HTMLTextAreaElement>(".skill-editor textarea")!;
    expect(area.readOnly).toBe(true);
    await act(async () => {
      area.value = "typed anyway";
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(root.querySelector<HTMLButtonElement>("button.save")!.disabled).toBe(true);
    expect(api.mock.calls.map((c) => c[0])).not.toContain("tools_write_skill_file");
  });

  it("keeps a valid file editable", async () => {
    const api = vi.fn(async (command: string) =>
      command === "tools_read_skill_file" ? plain : { files: [], truncated: false },
    );
    await mount(
      h(SkillEditor, { api: api as unknown as TypedCall, project: null, body: "/b", rel: "f.md", onClose() {} }),
    );
    expect(root.querySelector(".read-only")).toBeNull();
    expect(root.querySelector<HTMLTextAreaElement>("textarea")!.readOnly).toBe(false);
  });
});

describe("the skill file editor's line ends", () => {
  async function edit(text: string) {
    const api = vi.fn(async (command: string, _args?: unknown) => {
      if (command === "tools_read_skill_file") return { ...plain, text };
      if (command === "tools_write_skill_file") return rev;
      return { files: [], truncated: false };
    });
    await mount(
      h(SkillEditor, { api: api as unknown as TypedCall, project: null, body: "/b", rel: "f.md", onClose() {} }),
    );
    return api;
  }

  it.each([
    ["LF", "a\nb\n", "a\nb typed\n"],
    ["CR LF", "a\r\nb\r\n", "a\r\nb typed\r\n"],
    ["no line end", "ab", "ab typed"],
  ])("saves a file ending its lines with %s with the ends it had", async (_, text, saved) => {
    const api = await edit(text);
    const area = root.querySelector<HTMLTextAreaElement>(".skill-editor textarea")!;
    expect(area.readOnly).toBe(false);
    await act(async () => {
      // What a text area hands over: every line end read as "\n".
      area.value = area.value.replaceAll("\r\n", "\n").replace("b", "b typed");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => root.querySelector<HTMLButtonElement>("button.save")!.click());
    await settle();
    const write = api.mock.calls.find((c) => c[0] === "tools_write_skill_file");
    expect((write?.[1] as { text: string }).text).toBe(saved);
  });

  it.each([
    ["CR LF beside LF", "a\r\nb\n"],
    ["a lone CR", "a\rb\n"],
  ])("opens a file with %s read-only", async (_, text) => {
    const api = await edit(text);
    expect(root.querySelector(".read-only")!.textContent).toBe(t("skills.readOnlyMixedLineEnds"));
    expect(root.querySelector<HTMLTextAreaElement>("textarea")!.readOnly).toBe(true);
    expect(api.mock.calls.map((c) => c[0])).not.toContain("tools_write_skill_file");
  });
});

describe("the skill's file list", () => {
  it("lists a file whose name is not shown exactly, but offers no way to open it", async () => {
    const detail: SkillDetail = {
      name: "alpha",
      refs: [],
      bodies: [],
      primary: "/h/skills/alpha",
      frontmatter: null,
      files: [
        { path: "bad\uFFFD.md", bytes: 11 },
        { path: "bad\uFFFD.md", bytes: 5, lossyPath: true },
      ],
      findings: [],
      risk: "none",
      truncated: false,
      git: null,
    };
    const api = vi.fn(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "tools_scan_skills":
          return {
            home: "/h",
            defaultMain: "/h/skills",
            stores: [],
            suggestedMain: "/h/skills",
            skills: [
              {
                name: "alpha",
                refs: [],
                bodies: [],
                badges: [],
                risk: "none",
                truncated: false,
                description: null,
                git: null,
              },
            ],
            summary: { total: 1, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
          };
        case "tools_skill_detail":
          return detail;
        case "tools_list_skill_files":
          return { files: detail.files, truncated: false };
        case "tools_read_skill_file":
          return { ...plain, rel: args.rel };
        default:
          return undefined;
      }
    });
    await mount(h(SkillsPanel, { api: api as unknown as TypedCall, kv: memoryStore(), project: null }));
    await act(async () => root.querySelector<HTMLElement>('.skill-row[data-name="alpha"]')!.click());
    await settle();
    const items = [...root.querySelectorAll(".skill-files li")];
    expect(items).toHaveLength(2);
    expect(items[0].querySelector("button.skill-file")).not.toBeNull();
    expect(items[1].querySelector("button")).toBeNull();
    expect(items[1].textContent).toContain(t("skills.lossyName"));
  });

  it("shows the sizes a save left, in the file list and the folder line, without a fresh open", async () => {
    // The disk: SKILL.md of 109 bytes beside a script of 40, until a save writes it.
    let text = "x".repeat(108) + "\n";
    const body = "/h/skills/alpha";
    const file = (): SkillFileText => ({ ...plain, rel: "SKILL.md", text, bytes: text.length, rev: fileRev() });
    const fileRev = (): FileRev => ({ exists: true, bytes: text.length, modifiedMs: text.length, sha256: "s" });
    const detail = (): SkillDetail => ({
      name: "alpha",
      refs: [],
      bodies: [
        {
          path: body,
          store: "/h/skills",
          files: 2,
          bytes: text.length + 40,
          modified: 1,
          risk: "none",
          truncated: false,
        },
      ],
      primary: body,
      frontmatter: null,
      files: [
        { path: "SKILL.md", bytes: text.length },
        { path: "run.sh", bytes: 40 },
      ],
      findings: [],
      risk: "none",
      truncated: false,
      git: null,
    });
    const api = vi.fn(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "tools_scan_skills":
          return {
            home: "/h",
            defaultMain: "/h/skills",
            stores: [],
            suggestedMain: "/h/skills",
            skills: [{ ...detail(), badges: [], description: null }],
            summary: { total: 1, broken: 0, twoHop: 0, duplicate: 0, cyclic: 0, copyStale: 0, fromGit: 0 },
          };
        case "tools_skill_detail":
          return detail();
        case "tools_list_skill_files":
          return { files: detail().files, truncated: false };
        case "tools_read_skill_file":
          return file();
        case "tools_write_skill_file":
          text = args.text as string;
          return fileRev();
        default:
          return undefined;
      }
    });
    await mount(h(SkillsPanel, { api: api as unknown as TypedCall, kv: memoryStore(), project: null }));
    await act(async () => root.querySelector<HTMLElement>('.skill-row[data-name="alpha"]')!.click());
    await settle();
    await act(async () => root.querySelector<HTMLElement>('button.skill-file[data-path="SKILL.md"]')!.click());
    await settle();
    const sizes = () => [
      root.querySelector(".skill-body .bytes")!.textContent,
      ...[...root.querySelectorAll(".skill-files .bytes")].map((b) => b.textContent),
    ];
    expect(sizes()).toEqual(["2 files · 149 bytes", "109 bytes", "40 bytes"]);

    const area = root.querySelector<HTMLTextAreaElement>(".skill-editor textarea")!;
    await act(async () => {
      area.value = area.value + "thirteen more";
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => root.querySelector<HTMLButtonElement>(".skill-editor button.save")!.click());
    await settle();
    expect(root.querySelector(".editor-status")!.textContent).toBe(t("skills.saved"));
    expect(sizes()).toEqual(["2 files · 162 bytes", "122 bytes", "40 bytes"]);
    // The editor stays open on the saved text.
    expect(root.querySelector<HTMLTextAreaElement>(".skill-editor textarea")!.value).toBe(text);
  });
});

describe("a save refused because the file changed on disk", () => {
  const opened = { exists: true, bytes: 6, modifiedMs: 1, sha256: "a" };
  const onDisk = { exists: true, bytes: 9, modifiedMs: 2, sha256: "b" };
  /** The file reads "a\nb\nc\n" at first; `disk` is what a later read finds. A write is
   * refused unless it carries the revision the file has. */
  function backend(disk: Partial<SkillFileText> | Error) {
    let reads = 0;
    let current: FileRev = opened;
    const api = vi.fn(async (command: string, args?: { rev?: FileRev; text?: string }) => {
      if (command === "tools_list_skill_files") return { files: [], truncated: false };
      if (command === "tools_read_skill_file") {
        if (reads++ === 0) return { ...plain, text: "a\nb\nc\n", bytes: 6, rev: opened };
        if (disk instanceof Error) throw disk;
        current = disk.rev ?? onDisk;
        return { ...plain, text: "a\nB\nc\n", bytes: 9, rev: onDisk, ...disk };
      }
      if (command === "tools_write_skill_file") {
        if (current === opened || JSON.stringify(args!.rev) !== JSON.stringify(current)) {
          current = onDisk;
          throw new Error("f.md changed outside the editor — reload it before saving");
        }
        return { exists: true, bytes: args!.text!.length, modifiedMs: 3, sha256: "c" };
      }
      throw new Error("unexpected " + command);
    });
    return api;
  }
  const $ = <T extends HTMLElement = HTMLElement>(sel: string) => root.querySelector<T>(sel);
  const area = () => $<HTMLTextAreaElement>(".skill-editor textarea")!;
  async function type(text: string) {
    await act(async () => {
      area().value = text;
      area().dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  async function click(sel: string) {
    const el = $(sel);
    if (!el) throw new Error("no " + sel + " in " + root.innerHTML);
    await act(async () => el.click());
    await settle();
  }
  const writes = (api: ReturnType<typeof backend>) =>
    api.mock.calls.filter((c) => c[0] === "tools_write_skill_file").map((c) => c[1]);
  async function refused(disk: Partial<SkillFileText> | Error = {}) {
    const api = backend(disk);
    // With the page's question, which a reload asks through.
    await mount(
      h(
        Fragment,
        null,
        h(SkillEditor, { api: api as unknown as TypedCall, project: null, body: "/b", rel: "f.md", onClose() {} }),
        h(UnsavedQuestion, {}),
      ),
    );
    await type("a\nb\nc\nmine\n");
    await click(".skill-editor button.save");
    return api;
  }

  it("keeps the typed text, shows what changed on disk, and writes it over only when asked", async () => {
    setLanguage("ja");
    const api = await refused();
    expect($(".save-conflict .conflict-head")!.textContent).toBe(t("skills.editor.conflict", { file: "f.md" }));
    expect(area().value).toBe("a\nb\nc\nmine\n");
    expect(
      [...root.querySelectorAll(".save-conflict .diff-del, .save-conflict .diff-add")].map((r) => r.textContent),
    ).toEqual(["2-b", "2+B"]);
    // Back to editing: the same save is refused again and shown again; nothing is written.
    await click(".save-conflict .keep-editing");
    expect($(".save-conflict")).toBeNull();
    expect(area().value).toBe("a\nb\nc\nmine\n");
    await type("a\nb\nc\nmine, more\n");
    await click(".skill-editor button.save");
    expect($(".save-conflict")).not.toBeNull();

    await click(".save-conflict .overwrite");
    expect(writes(api).map((w) => [w!.text, w!.rev])).toEqual([
      ["a\nb\nc\nmine\n", opened],
      ["a\nb\nc\nmine, more\n", opened],
      ["a\nb\nc\nmine, more\n", onDisk],
    ]);
    expect($(".save-conflict")).toBeNull();
    expect($(".editor-status")!.textContent).toBe(t("skills.saved"));
    expect($(".unsaved-mark")).toBeNull();
  });

  it("asks before a reload drops the typed text", async () => {
    const api = await refused();
    await click(".save-conflict .reload");
    expect($(".leave-question h4")!.textContent).toBe("Discard the changes to f.md?");
    await click(".leave-question .keep-editing");
    expect(area().value).toBe("a\nb\nc\nmine\n");
    expect($(".save-conflict")).not.toBeNull();

    await click(".save-conflict .reload");
    await click(".leave-question .discard-changes");
    expect(area().value).toBe("a\nB\nc\n");
    expect($(".save-conflict")).toBeNull();
    expect(writes(api)).toHaveLength(1);
  });

  it.each([
    ["only the time changed", { text: "a\nb\nc\n" }, ".conflict-same", true],
    ["the file on disk is binary now", { binary: true, text: "" }, ".read-only", false],
    ["the file on disk cannot be read", new Error("Cannot read f.md: No such file or directory"), "pre", true],
  ] as const)(
    "says so when %s, and offers to write over it only where it could be edited",
    async (_, disk, note, over) => {
      const api = await refused(disk);
      expect($(".save-conflict " + note)).not.toBeNull();
      expect($(".save-conflict .diff")).toBeNull();
      expect($(".save-conflict .overwrite") !== null).toBe(over);
      if (disk instanceof Error) {
        // Written as a file that is not there: refused should one have appeared meanwhile.
        await click(".save-conflict .overwrite");
        expect(writes(api)[1]!.rev).toEqual({ exists: false, bytes: 0, modifiedMs: null, sha256: null });
      }
    },
  );
});

describe("the skill file editor's status", () => {
  it("says Saved. only while the text is the one saved", async () => {
    const api = vi.fn(async (command: string) => {
      if (command === "tools_read_skill_file") return { ...plain, text: "a" };
      if (command === "tools_write_skill_file") return rev;
      return { files: [], truncated: false };
    });
    await mount(
      h(SkillEditor, { api: api as unknown as TypedCall, project: null, body: "/b", rel: "f.md", onClose() {} }),
    );
    const area = root.querySelector<HTMLTextAreaElement>("textarea")!;
    const type = (text: string) =>
      act(async () => {
        area.value = text;
        area.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await type("ab");
    await act(async () => root.querySelector<HTMLButtonElement>("button.save")!.click());
    await settle();
    expect(root.querySelector(".editor-status")!.textContent).toBe("Saved.");
    await type("abc");
    expect(root.querySelector(".editor-status")).toBeNull();
    expect(root.querySelector(".unsaved-mark")).not.toBeNull();
    await type("ab");
    expect(root.querySelector(".editor-status")!.textContent).toBe("Saved.");
  });
});
