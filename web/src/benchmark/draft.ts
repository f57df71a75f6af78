// The benchmark selection being prepared: for each side the session, its
// rounds, the review job under way and, once it has finished, the review
// that becomes the side. Kept under "fennelwick:benchmark:draft" so that a
// reload finds the sides where the user left them.

import type { Agent } from "../model";
import { writeJson, type KeyValueStore } from "../prefs";
import { BENCHMARK_DRAFT_KEY } from "../review/logic";

export { fitRounds } from "../review/logic";
import type { BenchmarkComparison, BenchmarkReview, BenchmarkSide, HistoryScope, StoredReview } from "../review/types";

export type SideName = "baseline" | "candidate";
export const SIDES: readonly SideName[] = ["baseline", "candidate"];

export interface SideDraft {
  agent: Agent;
  /** The project key the session is listed under. */
  project: string | null;
  path: string | null;
  title: string | null;
  /** The chosen rounds, numbers from 1; 0 until the session has been read. */
  from: number;
  to: number;
  /** A review started for this side that has not finished. */
  requestId: string | null;
  /** The finished review: the side as the comparison saves it. */
  review: BenchmarkSide | null;
}

export interface Draft {
  baseline: SideDraft;
  candidate: SideDraft;
}

export const emptySide = (agent: Agent = "claude"): SideDraft => ({
  agent,
  project: null,
  path: null,
  title: null,
  from: 0,
  to: 0,
  requestId: null,
  review: null,
});

export const emptyDraft = (): Draft => ({ baseline: emptySide(), candidate: emptySide() });

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const round = (v: unknown): number => (Number.isInteger(v) && (v as number) > 0 ? (v as number) : 0);

function parseScope(v: unknown): HistoryScope | undefined {
  const s = v as HistoryScope | null;
  if (!s || typeof s !== "object" || typeof s.title !== "string") return undefined;
  if (round(s.firstRound) === 0 || round(s.lastRound) === 0) return undefined;
  return { title: s.title, firstRound: s.firstRound, lastRound: s.lastRound };
}

export function parseSide(v: unknown): BenchmarkSide | null {
  const s = v as BenchmarkSide | null;
  if (!s || typeof s !== "object" || typeof s.reviewId !== "string" || typeof s.promptVersion !== "string") return null;
  const scope = parseScope(s.scope);
  return {
    reviewId: s.reviewId,
    captureId: text(s.captureId),
    agent: text(s.agent),
    sessionPath: text(s.sessionPath),
    promptVersion: s.promptVersion,
    modelVersion: typeof s.modelVersion === "number" ? s.modelVersion : null,
    ...(scope ? { scope } : {}),
  };
}

/** One side as stored. A side kept as a bare review (as earlier pages kept
 * it) is a finished side of that review's session. */
export function parseSideDraft(v: unknown): SideDraft {
  const bare = parseSide(v);
  if (bare) {
    const agent: Agent = bare.agent === "codex" ? "codex" : "claude";
    return {
      ...emptySide(agent),
      path: bare.sessionPath,
      title: bare.scope?.title ?? null,
      from: bare.scope?.firstRound ?? 0,
      to: bare.scope?.lastRound ?? 0,
      review: bare,
    };
  }
  const d = v as Partial<SideDraft> | null;
  if (!d || typeof d !== "object") return emptySide();
  const path = text(d.path);
  return {
    agent: d.agent === "codex" ? "codex" : "claude",
    project: text(d.project),
    path,
    title: path ? text(d.title) : null,
    from: path ? round(d.from) : 0,
    to: path ? round(d.to) : 0,
    requestId: path ? text(d.requestId) : null,
    review: path ? parseSide(d.review) : null,
  };
}

export function readDraft(kv: KeyValueStore): Draft {
  let raw: unknown = null;
  try {
    raw = JSON.parse(kv.getItem(BENCHMARK_DRAFT_KEY) ?? "null");
  } catch {
    raw = null;
  }
  const d = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return { baseline: parseSideDraft(d.baseline), candidate: parseSideDraft(d.candidate) };
}

export function writeDraft(kv: KeyValueStore, d: Draft): void {
  writeJson(kv, BENCHMARK_DRAFT_KEY, d);
}

/** A new session for a side: its rounds, job and review start over. */
export function chooseSession(
  side: SideDraft,
  agent: Agent,
  project: string | null,
  session: { path: string; title: string } | null,
): SideDraft {
  if (side.agent === agent && side.project === project && side.path === (session?.path ?? null)) return side;
  return { ...emptySide(agent), project, path: session?.path ?? null, title: session?.title ?? null };
}

/** Other rounds: a review of the earlier rounds no longer stands for the side. */
export function chooseRounds(side: SideDraft, from: number, to: number): SideDraft {
  if (side.from === from && side.to === to) return side;
  return { ...side, from, to, review: null };
}

/** The side a finished review makes, with the rounds it covers. */
export function sideOf(r: StoredReview, scope: HistoryScope): BenchmarkSide {
  return {
    reviewId: r.id,
    captureId: r.captureId ?? null,
    agent: r.agent ?? null,
    sessionPath: r.sessionPath ?? null,
    promptVersion: r.promptVersion,
    modelVersion: typeof r.modelVersion === "number" ? r.modelVersion : null,
    scope,
  };
}

/** The comparison to save, once both sides have their review. The shared
 * versions are the candidate's: it is the one being judged. */
export function comparisonOf(d: Draft, id: string): BenchmarkComparison | null {
  const baseline = d.baseline.review;
  const candidate = d.candidate.review;
  if (!baseline || !candidate) return null;
  return {
    id,
    baseline,
    candidate,
    modelVersion: candidate.modelVersion,
    promptVersion: candidate.promptVersion,
    metricsVersion: 1,
  };
}

/** A manual review read from the service, with what it lacks filled in. */
export function normalReview(v: unknown): BenchmarkReview {
  const r = (v ?? {}) as Partial<BenchmarkReview>;
  return {
    judgments: Array.isArray(r.judgments)
      ? r.judgments.filter((j) => j && typeof j.dimension === "string" && typeof j.verdict === "string")
      : [],
    comparability: typeof r.comparability === "string" ? r.comparability : "unknown",
    taskPairs: Array.isArray(r.taskPairs)
      ? r.taskPairs.filter((p) => p && typeof p.baseline === "number" && typeof p.candidate === "number")
      : [],
  };
}

/** A comparison's manual review as last read or saved, and as the user has it now. */
export interface ManualReview {
  saved: BenchmarkReview;
  edit: BenchmarkReview;
}

/** What a manual review says, whatever the order of its lists: the comparability, each
 * dimension's verdict and the segment pairs marked as the same task. */
function reviewSays(r: BenchmarkReview): string {
  const verdicts = r.judgments.map((j) => [j.dimension, j.verdict].join("\u0000")).sort();
  const same = r.taskPairs
    .filter((p) => p.sameTask)
    .map((p) => `${p.baseline}:${p.candidate}`)
    .sort();
  return JSON.stringify([r.comparability, verdicts, same]);
}

/** Whether the user changed the review since it was read or saved. */
export function manualChanged(m: ManualReview): boolean {
  return reviewSays(m.saved) !== reviewSays(m.edit);
}
