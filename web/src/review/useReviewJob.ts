import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { TypedCall } from "../api";
import { Channel } from "../bridge";
import { errorText } from "../gate";
import { t } from "../i18n";
import type { Agent, Digest, Msg, SessionMeta } from "../model";
import { writeJson, type KeyValueStore } from "../prefs";
import {
  applyUpdate,
  checkServicePreview,
  EMPTY_PROGRESS,
  executionSnapshot,
  fileName,
  latestKey,
  makeOrigin,
  newRequestId,
  originKey,
  pendingKey,
  reviewErrorCode,
  rounds,
  selectRounds,
  type PendingJob,
  type ReviewState,
  type Round,
} from "./logic";
import { failureText, type TextLookup } from "./messages";
import type { BackgroundItem, ModelConfig, ReviewUpdate, SelectionPreview, StoredReview } from "./types";

// One review of a span of rounds, from the preview to the finished review:
// the calls the review panel makes, kept apart from how a screen draws them
// so that every screen that prepares a review runs exactly the same steps.

export type Phase = "idle" | "previewing" | "capturing" | "checking" | "running" | "cancelling";

/** The session a review is taken of, as the screen holds it. */
export interface ReviewSubject {
  agent: Agent;
  path: string;
  /** The project key the session is listed under. */
  project: string;
  title: string;
  messages: Msg[] | null;
  digest: Digest | null;
  /** A read of the session is in flight. */
  loading: boolean;
  /** Bumped whenever the messages are replaced. */
  version: number;
  /** The session's listing record, when the screen has it. */
  session?: SessionMeta | null;
}

export interface ReviewJobOptions {
  subject: ReviewSubject;
  api: TypedCall;
  kv: KeyValueStore;
  /** The two ends of the span, round numbers in either order. */
  from: number;
  to: number;
  question: string;
  /** Where the texts come from; the page's language unless a screen fixes its own. */
  text?: TextLookup;
  /** Reads the session again after it changed under the selection. A screen
   * that follows the session live (the reader) leaves it out. */
  reread?: () => void;
  /** A job began (its resumable state is stored) or is over for good (null). */
  onJob?: (job: PendingJob | null) => void;
  onFinished?: (review: StoredReview, job: PendingJob) => void;
}

export function readJsonKey(kv: KeyValueStore, key: string): unknown {
  try {
    const raw = kv.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

export function removeKey(kv: KeyValueStore, key: string): void {
  try {
    kv.removeItem(key);
  } catch {
    // storage disabled: nothing was kept either
  }
}

/** Codes after which the job is over for good; anything else (the service
 * unreachable, a lost connection) may still be resumed. */
function jobEnded(e: unknown): boolean {
  const code = reviewErrorCode(errorText(e));
  return code !== null && code !== "REVIEW_RUNTIME_UNAVAILABLE" && code !== "REVIEW_RUNTIME_PORT_IN_USE";
}

export function useReviewJob(o: ReviewJobOptions) {
  const { subject, api, kv } = o;
  const text: TextLookup = o.text ?? t;
  const messages = subject.messages;
  const all: Round[] = useMemo(() => (messages ? rounds(messages) : []), [messages, subject.version]);
  const lo = Math.min(o.from, o.to);
  const hi = Math.max(o.from, o.to);
  const selection = useMemo(() => selectRounds(all, lo, hi), [all, lo, hi]);
  const currentKey = `${subject.agent}:${subject.path}:${lo}-${hi}-${(subject.digest ?? []).join(",")}`;

  const [phase, setPhase] = useState<Phase>("idle");
  const [preview, setPreview] = useState<SelectionPreview | null>(null);
  const [previewKey, setPreviewKey] = useState<string | null>(null);
  const [config, setConfig] = useState<ModelConfig | null>(null);
  const [configError, setConfigError] = useState<string | null>(null);
  const [background, setBackground] = useState<BackgroundItem[] | null>(null);
  const [progress, setProgress] = useState<ReviewState>(EMPTY_PROGRESS);
  const [result, setResult] = useState<StoredReview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingJob | null>(null);
  const job = useRef<{ requestId: string; attached: boolean } | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  // The callbacks of the latest render, for answers that arrive later.
  const latest = useRef(o);
  latest.current = o;

  const previewCurrent = preview !== null && previewKey === currentKey;

  const selectionArgs = () => ({
    agent: subject.agent,
    path: subject.path,
    watchDigest: subject.digest!,
    selectedIndices: selection.indices,
    contextIndices: [],
    turnStarts: selection.turnStarts,
  });

  const runPreview = async (): Promise<void> => {
    if (!messages || subject.digest === null || selection.indices.length === 0) return;
    setPhase("previewing");
    setError(null);
    setBackground(null);
    const key = currentKey;
    try {
      const p = await api("review_selection_preview", { ...selectionArgs(), includeStatistics: true });
      if (!alive.current) return;
      setPreview(p);
      setPreviewKey(key);
      try {
        const c = await api("get_review_model_config", {});
        setConfig(c);
        setConfigError(null);
      } catch (e) {
        setConfig(null);
        setConfigError(failureText(e, text));
      }
    } catch (e) {
      fail(e, false);
    } finally {
      if (alive.current) setPhase("idle");
    }
  };

  const showBackground = async () => {
    if (subject.digest === null) return;
    try {
      const p = await api("review_selection_preview", { ...selectionArgs(), includeBackground: true });
      if (alive.current) setBackground(p.background ?? []);
    } catch (e) {
      fail(e, false);
    }
  };

  // A stale session refreshes the preview once the transcript has been read
  // again, never in a loop.
  const refreshWanted = useRef(false);
  const [refreshTick, setRefreshTick] = useState(0);
  function fail(e: unknown, refresh: boolean) {
    if (!alive.current) return;
    const message = failureText(e, text);
    if (message === null) {
      setNotice(text("review.staleRefreshed"));
      setPreview(null);
      refreshWanted.current = true;
      const reread = latest.current.reread;
      if (reread) reread();
      else if (refresh) setRefreshTick((n) => n + 1);
      return;
    }
    setError(message);
  }
  useEffect(() => {
    if (!refreshWanted.current || !messages || subject.digest === null || subject.loading) return;
    refreshWanted.current = false;
    void runPreview();
  }, [currentKey, subject.loading, refreshTick]);

  const finish = (p: PendingJob, review: StoredReview) => {
    removeKey(kv, pendingKey(p.requestId));
    job.current = null;
    latest.current.onJob?.(null);
    if (!alive.current) return;
    setPending(null);
    setResult(review);
    setProgress((s) => ({ ...s, completed: s.total || s.completed }));
    setPhase("idle");
    latest.current.onFinished?.(review, p);
  };

  const ended = (p: PendingJob) => {
    job.current = null;
    removeKey(kv, pendingKey(p.requestId));
    latest.current.onJob?.(null);
    if (alive.current) setPending(null);
  };

  const run = async (p: PendingJob, resume: boolean) => {
    job.current = { requestId: p.requestId, attached: true };
    setPhase("running");
    setResult(null);
    setError(null);
    setProgress(EMPTY_PROGRESS);
    const channel = new Channel<ReviewUpdate>((u) => {
      if (alive.current) setProgress((s) => applyUpdate(s, u));
    });
    try {
      const review = await api("review_start", {
        captureId: p.captureId,
        modelVersion: p.modelVersion,
        promptVersion: p.promptVersion,
        requestId: p.requestId,
        resume,
        ...(p.question !== null ? { question: p.question } : {}),
        onAssessment: channel,
      });
      finish(p, review);
    } catch (e) {
      if (jobEnded(e)) ended(p);
      else {
        job.current = null;
        if (alive.current) setPending(p);
      }
      if (alive.current) setPhase("idle");
      fail(e, true);
    } finally {
      channel.close();
    }
  };

  const start = async () => {
    if (!messages || subject.digest === null || !preview || !previewCurrent) return;
    setError(null);
    setNotice(null);
    setResult(null);
    const digest = subject.digest;
    const asked = o.question.trim() !== "";
    try {
      setPhase("capturing");
      const receipt = await api("capture_review_evidence", {
        ...selectionArgs(),
        historyScope: { title: subject.title, firstRound: lo, lastRound: hi },
        executionSnapshot: executionSnapshot(messages, selection.indices),
      });
      const meta: SessionMeta = subject.session ?? {
        id: fileName(subject.path),
        fileName: fileName(subject.path),
        path: subject.path,
        title: subject.title,
        cwd: null,
        created: null,
        modified: 0,
        size: 0,
        messageCount: messages.length,
        codexInternal: false,
        codexArchived: false,
      };
      writeJson(kv, originKey(receipt.captureId), makeOrigin(subject.project, subject.agent, meta, digest));
      setPhase("checking");
      const service = await api("review_preview", { captureId: receipt.captureId });
      const check = checkServicePreview(preview, config?.version ?? 0, service, asked);
      if (!check.ok) {
        setPhase("idle");
        if (check.code === "REVIEW_PREVIEW_STALE") {
          await runPreview();
          setError(text("report.error.REVIEW_PREVIEW_STALE"));
        } else {
          setError(failureText(check.code, text));
        }
        return;
      }
      const p: PendingJob = {
        requestId: newRequestId(),
        captureId: receipt.captureId,
        modelVersion: check.modelVersion,
        promptVersion: check.promptVersion,
        question: asked ? o.question : null,
        agent: subject.agent,
        path: subject.path,
        startedAt: Date.now(),
      };
      writeJson(kv, pendingKey(p.requestId), p);
      writeJson(kv, latestKey(subject.agent, subject.path), { requestId: p.requestId, captureId: p.captureId });
      latest.current.onJob?.(p);
      await run(p, false);
    } catch (e) {
      setPhase("idle");
      fail(e, true);
    }
  };

  /** Follows a job this page is not attached to (left running by an earlier
   * page): its progress is asked for once a second while the service still
   * runs or is cancelling it. A job the service does not know is offered
   * for resuming. */
  async function follow(p: PendingJob) {
    for (;;) {
      let state: string | undefined;
      try {
        const pr = await api("review_progress", { requestId: p.requestId });
        state = pr.state;
        if (alive.current && pr.extraction) {
          setProgress({
            completed: pr.extraction.completed,
            total: pr.extraction.total,
            segments: pr.segmentDetails ?? [],
            evidence: 0,
          });
        }
      } catch (e) {
        if (!alive.current) return;
        if (job.current?.requestId === p.requestId && !job.current.attached) job.current = null;
        setPhase("idle");
        if (reviewErrorCode(errorText(e)) !== "REVIEW_NOT_FOUND") fail(e, false);
        return;
      }
      if (!alive.current || job.current?.attached) return;
      if (state === "COMPLETE") {
        try {
          finish(p, await api("review_detail", { id: p.requestId }));
        } catch (e) {
          setPhase("idle");
          fail(e, false);
        }
        return;
      }
      if (state === "CANCELLED" || state === "FAILED") {
        ended(p);
        setPhase("idle");
        setError(text(state === "CANCELLED" ? "report.error.REVIEW_CANCELLED" : "review.error.generic"));
        return;
      }
      job.current = { requestId: p.requestId, attached: false };
      setPhase(state === "CANCELLING" ? "cancelling" : "running");
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  /** Takes up a job that an earlier page left unfinished: it is offered for
   * resuming and followed while the service still knows it. */
  const adopt = (p: PendingJob | null) => {
    setPending(p);
    if (p) void follow(p);
  };

  const cancel = async () => {
    const current = job.current;
    if (!current) return;
    setPhase("cancelling");
    try {
      await api("review_cancel", { requestId: current.requestId });
    } catch (e) {
      fail(e, false);
      setPhase("running");
    }
    // An attached job ends through its own answer; a detached one is
    // already followed by its progress until it has stopped.
  };

  const resume = () => {
    if (pending) void run(pending, true);
  };

  const forget = () => {
    if (pending) ended(pending);
  };

  /** Forgets what was shown of another session (a job in flight is kept). */
  const reset = () => {
    setPreview(null);
    setPreviewKey(null);
    setBackground(null);
    setProgress(EMPTY_PROGRESS);
    setResult(null);
    setError(null);
    setNotice(null);
    refreshWanted.current = false;
  };

  const showReview = (review: StoredReview) => {
    setResult(review);
    setError(null);
  };

  const busy = phase !== "idle";
  const running = phase === "running" || phase === "cancelling";
  const stageKey =
    phase === "previewing"
      ? "review.previewing"
      : phase === "capturing"
        ? "review.capturing"
        : phase === "checking"
          ? "review.checking"
          : null;

  return {
    rounds: all,
    lo,
    hi,
    selection,
    phase,
    busy,
    running,
    stageText: stageKey ? text(stageKey) : null,
    preview,
    previewCurrent,
    config,
    configError,
    background,
    progress,
    result,
    error,
    notice,
    pending,
    runPreview,
    showBackground,
    start,
    cancel,
    resume,
    forget,
    adopt,
    reset,
    showReview,
    fail,
  };
}

export type ReviewJob = ReturnType<typeof useReviewJob>;
