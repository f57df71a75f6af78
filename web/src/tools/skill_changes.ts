// The skill change commands as the page drives them: the records they answer
// (keys as the backend writes them), the requests the page builds from a scan,
// and the rules of the preview → confirm → apply flow. Nothing here calls the
// backend; SkillChanges.tsx does.

import type { DiffHunk } from "../model";
import type { IconName } from "../ui/icons";
import type { KeyValueStore } from "../prefs";
import type { SkillBody, SkillRef, SkillScan, StoreCandidate } from "./skills_types";

export const MAIN_STORE_KEY = "toolsMainStore:v1";

export type StepKind = "ensureDir" | "move" | "backup" | "link" | "unlink" | "deleteDir";

export interface WriteStep {
  kind: StepKind;
  path: string;
  target: string | null;
  note: "deadLink" | null;
  done: boolean;
}

export interface ConflictSide {
  path: string;
  files: number;
  bytes: number;
  modified: number | null;
  truncated: boolean;
}

export type FileStatus = "onlyMain" | "onlyExternal" | "same" | "different";

export interface FileDiff {
  path: string;
  status: FileStatus;
  mainBytes: number | null;
  externalBytes: number | null;
}

export interface LineDiff {
  plus: number;
  minus: number;
  truncated: boolean;
  hunks: DiffHunk[];
  clipped: boolean;
}

export interface AdoptConflict {
  name: string;
  main: ConflictSide;
  external: ConflictSide;
  files: FileDiff[];
  skillMd: LineDiff | null;
  suggestedRename: string;
  mainInStore: boolean;
}

export interface WriteReport {
  dryRun: boolean;
  steps: WriteStep[];
  conflicts: AdoptConflict[];
  ticket: string | null;
}

export type Resolution = { kind: "keepMain" } | { kind: "useExternal" } | { kind: "keepBoth"; value: string };

export interface AdoptRequest {
  name: string;
  body: string;
  resolution: Resolution | null;
}

export type RepairAction = { kind: "unlink" } | { kind: "relink"; value: string };

export interface RepairRequest {
  path: string;
  action: RepairAction;
}

/** One change as the page asks for it; the same arguments go to the preview and
 * to the apply, which adds only `dryRun` false and the preview's ticket. */
export type SkillChange =
  | { command: "tools_adopt_skills"; args: { items: AdoptRequest[]; mainStore: string } }
  | { command: "tools_toggle_skill"; args: { name: string; store: string; body: string | null; on: boolean } }
  | { command: "tools_delete_skill"; args: { name: string; opts: { keepBodies: boolean }; extra: string[] } }
  | { command: "tools_delete_body"; args: { name: string; body: string; extra: string[] } }
  | { command: "tools_unlink_ref"; args: { path: string } }
  | { command: "tools_repair_links"; args: { items: RepairRequest[] } };

// ---- the main store ----

/** Stores that may gather skills: the shared stores of the user. */
export function mainStoreChoices(scan: SkillScan): StoreCandidate[] {
  return scan.stores.filter((s) => s.canBeMain);
}

/** The remembered main store while the scan still offers it, else the scan's suggestion. */
export function readMainStore(kv: KeyValueStore, scan: SkillScan): string {
  let stored: unknown;
  try {
    stored = JSON.parse(kv.getItem(MAIN_STORE_KEY) ?? "null");
  } catch {
    stored = null;
  }
  if (typeof stored === "string" && mainStoreChoices(scan).some((s) => s.path === stored)) return stored;
  return scan.suggestedMain;
}

export function writeMainStore(kv: KeyValueStore, path: string): void {
  try {
    kv.setItem(MAIN_STORE_KEY, JSON.stringify(path));
  } catch {
    // storage full or disabled: the choice lasts for this page only
  }
}

// ---- requests built from a skill ----

function inStore(body: SkillBody, store: string): boolean {
  return body.store === store || body.path.startsWith(store.endsWith("/") ? store : store + "/");
}

/** Every body of the skill that lives outside the main store, in scan order. */
export function adoptItems(name: string, bodies: SkillBody[], mainStore: string): AdoptRequest[] {
  return bodies.filter((b) => !inStore(b, mainStore)).map((b) => ({ name, body: b.path, resolution: null }));
}

export type ResolutionChoice = { kind: "keepMain" } | { kind: "useExternal" } | { kind: "keepBoth"; name: string };

const conflictKey = (name: string, body: string) => name + "\u0000" + body;
export const keyOfConflict = (c: AdoptConflict) => conflictKey(c.name, c.external.path);

/** The items again, each conflict answered with its chosen resolution; items without a
 * conflict keep theirs. */
export function resolveItems(items: AdoptRequest[], choices: Map<string, ResolutionChoice>): AdoptRequest[] {
  return items.map((it) => {
    const c = choices.get(conflictKey(it.name, it.body));
    if (!c) return it;
    const resolution: Resolution =
      c.kind === "keepBoth" ? { kind: "keepBoth", value: c.name.trim() } : { kind: c.kind };
    return { ...it, resolution };
  });
}

/** A name the store accepts for a skill directory: one component, not hidden. */
export function validSkillName(name: string): boolean {
  const n = name.trim();
  return n !== "" && !n.startsWith(".") && !/[/\\]/.test(n);
}

/** Whether every conflict has an answer the backend can take. */
export function choicesComplete(conflicts: AdoptConflict[], choices: Map<string, ResolutionChoice>): boolean {
  return conflicts.every((c) => {
    const r = choices.get(keyOfConflict(c));
    return !!r && (r.kind !== "keepBoth" || validSkillName(r.name));
  });
}

/** The entry of the skill in one store, when it has one. */
export function refInStore(refs: SkillRef[], store: string): SkillRef | null {
  return refs.find((r) => r.store === store) ?? null;
}

export type StoreState = "enabled" | "content" | "broken" | "off";

/** How the skill stands in a store: a link leading to content (enabled, can be switched
 * off), its own folder (content, never switched off here), a dead entry, or nothing. */
export function storeState(refs: SkillRef[], store: string): StoreState {
  const r = refInStore(refs, store);
  if (!r) return "off";
  if (r.health.state === "realDir") return "content";
  if (r.health.state === "linked") return "enabled";
  return "broken";
}

/** Entries that need repair: dead or looping links, links to a file, and chains of
 * two or more hops. */
export function needsRepair(r: SkillRef): boolean {
  return (
    r.health.state === "broken" ||
    r.health.state === "cyclic" ||
    r.health.state === "notADirectory" ||
    r.hops.length >= 2
  );
}

/** Repair of every flagged entry: pointed straight at the skill's folder when it has
 * one, removed when it leads nowhere and there is nothing to point it at. A live chain
 * without a folder to point at is left alone (removing it would cut a working link). */
export function repairItems(refs: SkillRef[], primary: string | null): RepairRequest[] {
  const out: RepairRequest[] = [];
  for (const r of refs) {
    if (!needsRepair(r)) continue;
    const target = primary ?? (r.health.state === "linked" ? r.resolved : null);
    if (target) out.push({ path: r.path, action: { kind: "relink", value: target } });
    else if (r.resolved === null) out.push({ path: r.path, action: { kind: "unlink" } });
  }
  return out;
}

/** Entries the user may unlink one by one: links, live or dead. */
export function unlinkable(r: SkillRef): boolean {
  return r.health.state !== "realDir";
}

// ---- the open file ----

/** A file open in the editor: the skill folder it was opened from and its path in it. */
export interface OpenFile {
  body: string;
  rel: string;
}

function holds(dir: string, path: string): boolean {
  return path === dir || path.startsWith(dir.endsWith("/") ? dir : dir + "/");
}

/**
 * Whether a planned change moves or removes the open file: a step that moves, backs up,
 * unlinks or deletes the file's folder or a folder above it. The folder is a real
 * directory of a store, as the scan resolved it, so the links a change removes or makes
 * elsewhere, and the folders it creates, leave the file where it is.
 */
export function touchesFile(steps: WriteStep[], file: OpenFile): boolean {
  const path = file.body.replace(/\/+$/, "") + "/" + file.rel;
  return steps.some((s) => s.kind !== "ensureDir" && s.kind !== "link" && holds(s.path, path));
}

/**
 * Whether a planned change can leave the skill with no folder to read: every entry through
 * which a folder of it is read now (`reads`, its healthy entries) is removed, moved or set
 * aside, and no link is made anew. An editor open on the skill could then neither show its
 * file in the list nor save it, though the file itself stays where it is.
 */
export function leavesNoBody(steps: WriteStep[], reads: string[]): boolean {
  if (reads.length === 0 || steps.some((s) => s.kind === "link")) return false;
  const removing = steps.filter((s) => s.kind !== "ensureDir");
  return reads.every((r) => removing.some((s) => holds(s.path, r)));
}

// ---- the plan as shown ----

export const STEP_ICONS: Record<StepKind, IconName> = {
  ensureDir: "folder",
  move: "moveRight",
  backup: "archive",
  link: "link",
  unlink: "unlink",
  deleteDir: "trash",
};

/** Steps that remove content for good: the confirmation dwells on them. */
export function destructiveSteps(steps: WriteStep[]): number {
  return steps.filter((s) => s.kind === "deleteDir").length;
}

/** Where a change stands after the preview came back. */
export type PreviewOutcome = "conflicts" | "nothing" | "confirm" | "expired";

export function previewOutcome(report: WriteReport): PreviewOutcome {
  if (report.conflicts.length > 0) return "conflicts";
  if (report.steps.length === 0) return "nothing";
  return report.ticket ? "confirm" : "expired";
}

/** Steps the apply did not carry out; an applied report with any of them is a failure. */
export function undoneSteps(report: WriteReport): WriteStep[] {
  return report.steps.filter((s) => !s.done);
}

/** The answer that a change cut short earlier was settled before this one: the stores
 * changed, and this change was not run; a fresh preview goes on. */
export function isSettledNotice(message: string): boolean {
  return message.startsWith("An interrupted skill change was ");
}

/** The refusal that means the approved preview no longer holds: a fresh preview helps. */
export function isStalePreview(message: string): boolean {
  return message.includes("no longer match the approved preview");
}

/** The changed-file counts of a conflict, for its summary line. */
export function fileCounts(files: FileDiff[]): Record<FileStatus, number> {
  const out: Record<FileStatus, number> = { same: 0, different: 0, onlyMain: 0, onlyExternal: 0 };
  for (const f of files) out[f.status] += 1;
  return out;
}
