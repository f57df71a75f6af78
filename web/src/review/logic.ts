// The review panel's decisions that need no screen: which messages a span of
// rounds covers, the execution facts the page sends with a capture, how a
// failure text picks its message, whether the service's preview still agrees
// with the one the user saw, and the storage keys of a review.

import type { Agent, Block, Digest, Msg, SessionMeta } from "../model";
import { promptText } from "../transcript/command_prompt";
import type {
  ExecutionLocation,
  ExecutionSnapshot,
  ModelConfig,
  ModelDraft,
  KeyAction,
  ReviewOrigin,
  ReviewUpdate,
  SegmentReview,
  SelectionPreview,
  ServicePreview,
} from "./types";

// ---- Rounds ----

/** One round of a session: a prompt of the user and everything up to the next. */
export interface Round {
  number: number;
  first: number;
  last: number;
  prompt: string;
}

function isPrompt(m: Msg): boolean {
  if (m.role !== "user" || m.metaKind || m.note || m.sidechain) return false;
  return m.blocks.some((b) => (b.kind === "text" && (b.text ?? "").trim() !== "") || b.kind === "image");
}

/** The rounds of a transcript, numbered from 1. Messages before the first
 * prompt (a resumed session's preamble) belong to the first round. */
export function rounds(messages: readonly Msg[]): Round[] {
  const out: Round[] = [];
  let prompted = false;
  for (let i = 0; i < messages.length; i++) {
    const prompt = isPrompt(messages[i]);
    if (!prompt && out.length > 0) continue;
    const text = prompt
      ? promptText(messages[i].blocks.find((b) => b.kind === "text")?.text ?? "")
          .trim()
          .slice(0, 160)
      : "";
    if (prompt && !prompted && out.length === 1) {
      // The preamble's round takes the first prompt as its own.
      out[0].prompt = text;
      prompted = true;
      continue;
    }
    prompted ||= prompt;
    if (out.length > 0) out[out.length - 1].last = i - 1;
    out.push({ number: out.length + 1, first: out.length === 0 ? 0 : i, last: i, prompt: text });
  }
  if (out.length > 0) out[out.length - 1].last = messages.length - 1;
  return out;
}

/** The chosen rounds fitted to a session of `count` rounds: all of them until
 * the user chose, and never beyond the last. */
export function fitRounds(from: number, to: number, count: number): [number, number] {
  if (count <= 0) return [from, to];
  if (from < 1 || to < 1) return [1, count];
  return [Math.min(from, count), Math.min(to, count)];
}

/** The message indices of rounds `from`..`to` (numbers, inclusive) and the
 * first index of each round. */
export function selectRounds(
  all: readonly Round[],
  from: number,
  to: number,
): { indices: number[]; turnStarts: number[] } {
  const indices: number[] = [];
  const turnStarts: number[] = [];
  for (const r of all) {
    if (r.number < from || r.number > to) continue;
    turnStarts.push(r.first);
    for (let i = r.first; i <= r.last; i++) indices.push(i);
  }
  return { indices, turnStarts };
}

// ---- Execution snapshot ----

const location = (m: Msg, mi: number, b: Block, bi: number): ExecutionLocation => ({
  messageIndex: mi,
  blockIndex: bi,
  msgId: m.msgId,
  blockId: b.blockId,
});

/** The execution facts of the selected messages: every tool call is tool
 * evidence, every result marked as an error is a failure, and a failure
 * followed by a later call of the same tool is a retry of it. */
export function executionSnapshot(messages: readonly Msg[], selected: readonly number[]): ExecutionSnapshot {
  const order = [...new Set(selected)].filter((i) => i >= 0 && i < messages.length).sort((a, b) => a - b);
  const calls: { at: ExecutionLocation; tool: string | null; id: string | null }[] = [];
  const results: { at: ExecutionLocation; id: string | null; error: boolean; seq: number }[] = [];
  const toolOf = new Map<string, string | null>();
  const seqOfCall: number[] = [];
  let seq = 0;
  let firstTime: number | null = null;
  let lastTime: number | null = null;
  for (const mi of order) {
    const m = messages[mi];
    const time = m.timestamp ? Date.parse(m.timestamp) : NaN;
    if (Number.isFinite(time)) {
      firstTime = firstTime === null ? time : Math.min(firstTime, time);
      lastTime = lastTime === null ? time : Math.max(lastTime, time);
    }
    m.blocks.forEach((b, bi) => {
      seq++;
      if (b.kind === "tool_use") {
        calls.push({ at: location(m, mi, b, bi), tool: b.toolName, id: b.toolId });
        seqOfCall.push(seq);
        if (b.toolId) toolOf.set(b.toolId, b.toolName);
      } else if (b.kind === "tool_result") {
        results.push({ at: location(m, mi, b, bi), id: b.toolId, error: b.isError === true, seq });
      }
    });
  }
  const failures = results.filter((r) => r.error);
  const retries: ExecutionSnapshot["retries"] = [];
  let comparable = 0;
  for (const f of failures) {
    const tool = f.id !== null && toolOf.has(f.id) ? toolOf.get(f.id) : null;
    if (!tool) continue;
    comparable++;
    const next = calls.findIndex((c, k) => seqOfCall[k] > f.seq && c.tool === tool);
    if (next >= 0) retries.push({ feedback: f.at, action: calls[next].at });
  }
  const answered = new Set(results.map((r) => r.id).filter((id): id is string => id !== null));
  const knownRetries = retries.filter((r) => {
    const call = calls.find((c) => c.at === r.action);
    return call?.id != null && answered.has(call.id);
  }).length;
  return {
    version: 1,
    calls: calls.length,
    knownResults: results.length,
    failureCount: failures.length,
    comparableRetries: comparable,
    knownRetries,
    retryCount: retries.length,
    duration: firstTime !== null && lastTime !== null ? (lastTime - firstTime) / 1000 : null,
    requirementsDigest: null,
    failures: failures.map((f) => f.at),
    retries,
    toolEvidence: calls.map((c) => c.at),
  };
}

// ---- Errors ----

const CODE = /(?:REVIEW|EVIDENCE|BENCHMARK)_[A-Z0-9_]*[A-Z0-9]/;

/** The first review, evidence or benchmark code in a failure text, if any. */
export function reviewErrorCode(text: string): string | null {
  const m = CODE.exec(text);
  return m ? m[0] : null;
}

/** What a failure does to the panel: refresh a stale preview, or show a
 * message by its text key (null: the generic failure text). */
export type ErrorAction =
  { kind: "refresh" } | { kind: "text"; key: string } | { kind: "generic"; code: string | null };

export function errorAction(text: string, hasKey: (key: string) => boolean): ErrorAction {
  const code = reviewErrorCode(text);
  if (code === null) return { kind: "generic", code: null };
  if (code === "REVIEW_STALE") return { kind: "refresh" };
  if (code === "REVIEW_TOO_LARGE") return { kind: "text", key: "review.error.tooLarge" };
  if (code === "REVIEW_RUNTIME_PORT_IN_USE") return { kind: "text", key: "review.error.portInUse" };
  if (code === "REVIEW_RUNTIME_UNAVAILABLE") return { kind: "text", key: "review.error.unavailable" };
  const key = "report.error." + code;
  return hasKey(key) ? { kind: "text", key } : { kind: "generic", code };
}

// ---- Preview comparison ----

/** A configuration that names no model version means the service will use
 * its built-in assessor. */
export function modelConfigured(config: ModelConfig | null | undefined): boolean {
  return !!config && typeof config.version === "number" && config.version > 0;
}

export type PreviewCheck =
  | { ok: true; modelVersion: number; promptVersion: string }
  | { ok: false; code: "REVIEW_SERVICE_UPGRADE_REQUIRED" | "REVIEW_INVALID_PLAN" }
  | { ok: false; code: "REVIEW_PREVIEW_STALE"; modelVersion: number };

/** Compares the service's preview of a capture with the preview the user
 * confirmed, and picks the prompt version to review with. */
export function checkServicePreview(
  shown: Pick<SelectionPreview, "segmentCount" | "inputTokens">,
  shownModelVersion: number,
  service: ServicePreview,
  asked: boolean,
): PreviewCheck {
  if (typeof service.segmentCount !== "number") return { ok: false, code: "REVIEW_SERVICE_UPGRADE_REQUIRED" };
  if (service.segmentCount !== shown.segmentCount || service.inputTokens !== shown.inputTokens)
    return { ok: false, code: "REVIEW_INVALID_PLAN" };
  const modelVersion = typeof service.modelVersion === "number" ? service.modelVersion : 0;
  if (modelVersion !== shownModelVersion) return { ok: false, code: "REVIEW_PREVIEW_STALE", modelVersion };
  const prompt = asked ? service.questionPromptVersion : service.promptVersion;
  if (typeof prompt !== "string" || prompt === "") return { ok: false, code: "REVIEW_SERVICE_UPGRADE_REQUIRED" };
  return { ok: true, modelVersion, promptVersion: prompt };
}

// ---- Progress ----

export interface ReviewState {
  completed: number;
  total: number;
  segments: SegmentReview[];
  evidence: number;
}

export const EMPTY_PROGRESS: ReviewState = { completed: 0, total: 0, segments: [], evidence: 0 };

/** Applies one channel message. Assessments arrive again inside the
 * segments of the next extraction, so a message with a dimension is skipped. */
export function applyUpdate(state: ReviewState, update: ReviewUpdate): ReviewState {
  if (!update || typeof update !== "object" || "dimension" in update) return state;
  if (typeof update.completed !== "number" || typeof update.total !== "number") return state;
  const byNumber = new Map(state.segments.map((s) => [s.number, s]));
  for (const s of update.segments ?? []) byNumber.set(s.number, s);
  return {
    completed: update.completed,
    total: update.total,
    segments: [...byNumber.values()].sort((a, b) => a.number - b.number),
    evidence: update.evidence?.length ?? state.evidence,
  };
}

// ---- Model draft ----

/** The draft the settings send: the model trimmed, the key only when it is
 * being replaced, and never an empty one. */
export function modelDraft(
  baseUrl: string,
  modelId: string,
  action: KeyAction,
  apiKey: string,
): { draft: ModelDraft } | { error: "keyRequired" } {
  const draft: ModelDraft = { baseUrl: baseUrl.trim(), modelId: modelId.trim(), keyAction: action };
  if (action === "replace") {
    if (apiKey === "") return { error: "keyRequired" };
    draft.apiKey = apiKey;
  }
  return { draft };
}

// ---- Storage ----

export const ORIGIN_PREFIX = "review-origin:";
export const LATEST_PREFIX = "execution-review-latest:";
export const PENDING_PREFIX = "execution-review-pending:";
export const BENCHMARK_DRAFT_KEY = "fennelwick:benchmark:draft";

export const originKey = (captureId: string) => ORIGIN_PREFIX + captureId;
export const sessionKey = (agent: Agent, path: string) => agent + ":" + path;
export const latestKey = (agent: Agent, path: string) => LATEST_PREFIX + sessionKey(agent, path);
export const pendingKey = (requestId: string) => PENDING_PREFIX + requestId;

/** The file name of a path, the title a review's origin keeps. */
export function fileName(path: string): string {
  const at = path.lastIndexOf("/");
  return at >= 0 ? path.slice(at + 1) : path;
}

export function makeOrigin(projectKey: string, agent: Agent, meta: SessionMeta, digest: Digest): ReviewOrigin {
  return { projectKey, agent, session: { ...meta, title: fileName(meta.path) }, digest };
}

/** A review job that has not finished: enough to follow or resume it. */
export interface PendingJob {
  requestId: string;
  captureId: string;
  modelVersion: number;
  promptVersion: string;
  question: string | null;
  agent: Agent;
  path: string;
  startedAt: number;
}

export interface LatestJob {
  requestId: string;
  captureId: string;
}

function isDigest(v: unknown): v is Digest {
  return Array.isArray(v) && v.length === 32 && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255);
}

export function parseOrigin(raw: unknown): ReviewOrigin | null {
  const o = raw as ReviewOrigin | null;
  if (!o || typeof o !== "object" || typeof o.projectKey !== "string") return null;
  if ((o.agent !== "claude" && o.agent !== "codex") || !isDigest(o.digest)) return null;
  if (!o.session || typeof o.session.path !== "string") return null;
  return o;
}

export function parsePending(raw: unknown): PendingJob | null {
  const p = raw as PendingJob | null;
  if (!p || typeof p !== "object") return null;
  if (typeof p.requestId !== "string" || typeof p.captureId !== "string" || typeof p.promptVersion !== "string")
    return null;
  if (typeof p.modelVersion !== "number" || (p.agent !== "claude" && p.agent !== "codex") || typeof p.path !== "string")
    return null;
  return { ...p, question: typeof p.question === "string" ? p.question : null };
}

export function parseLatest(raw: unknown): LatestJob | null {
  const l = raw as LatestJob | null;
  if (!l || typeof l !== "object" || typeof l.requestId !== "string" || typeof l.captureId !== "string") return null;
  return { requestId: l.requestId, captureId: l.captureId };
}

/** Whether a transcript read for a review's session may be shown as the
 * reviewed one: the same digest (every message), or a known prefix. */
export function acceptsOrigin(
  answer: { watchDigest?: Digest; matchedMessageCount?: number },
  digest: Digest,
): { all: boolean; count: number | null } | null {
  const w = answer.watchDigest;
  if (w && w.length === digest.length && w.every((x, i) => x === digest[i])) return { all: true, count: null };
  if (typeof answer.matchedMessageCount === "number" && answer.matchedMessageCount > 0)
    return { all: false, count: answer.matchedMessageCount };
  return null;
}

export function newRequestId(): string {
  return crypto.randomUUID();
}
