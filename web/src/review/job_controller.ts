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
// The screen hands the controller its options on every render (`update`) and
// redraws when it says its state changed (`subscribe`).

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
  /** A job is over for good without a review: it failed, was cancelled or was forgotten. */
  onEnded?: (job: PendingJob) => void;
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

export interface ReviewJobState {
  phase: Phase;
  preview: SelectionPreview | null;
  previewKey: string | null;
  config: ModelConfig | null;
  configError: string | null;
  background: BackgroundItem[] | null;
  progress: ReviewState;
  result: StoredReview | null;
  error: string | null;
  notice: string | null;
  pending: PendingJob | null;
  /** Bumped to ask for a fresh preview once a stale session has been read again. */
  refreshTick: number;
}

/** What one render of the screen shows: the options and what follows from them. */
interface ReviewView {
  o: ReviewJobOptions;
  text: TextLookup;
  all: Round[];
  lo: number;
  hi: number;
  selection: ReturnType<typeof selectRounds>;
  currentKey: string;
}

export class ReviewJobController {
  state: ReviewJobState = {
    phase: "idle",
    preview: null,
    previewKey: null,
    config: null,
    configError: null,
    background: null,
    progress: EMPTY_PROGRESS,
    result: null,
    error: null,
    notice: null,
    pending: null,
    refreshTick: 0,
  };
  private view: ReviewView;
  private job: { requestId: string; attached: boolean } | null = null;
  private alive = true;
  // A stale session refreshes the preview once the transcript has been read
  // again, never in a loop.
  private refreshWanted = false;
  private roundsOf: { messages: Msg[] | null; version: number; all: Round[] } | null = null;
  private selectionOf: { all: Round[]; lo: number; hi: number; selection: ReturnType<typeof selectRounds> } | null =
    null;
  private readonly subs = new Set<() => void>();

  constructor(o: ReviewJobOptions) {
    this.view = this.viewOf(o);
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  /** The options of the latest render; callbacks and later answers use them. */
  update(o: ReviewJobOptions): void {
    this.view = this.viewOf(o);
  }

  /** The screen is gone: answers that arrive later change nothing. */
  dispose(): void {
    this.alive = false;
  }

  get current(): Readonly<ReviewView> {
    return this.view;
  }

  get previewCurrent(): boolean {
    return this.state.preview !== null && this.state.previewKey === this.view.currentKey;
  }

  /** After a render whose session, read state or refresh request changed. */
  refreshIfWanted(): void {
    const { subject } = this.view.o;
    if (!this.refreshWanted || !subject.messages || subject.digest === null || subject.loading) return;
    this.refreshWanted = false;
    void this.runPreview();
  }

  runPreview = async (): Promise<void> => {
    const v = this.view;
    const { subject } = v.o;
    if (!subject.messages || subject.digest === null || v.selection.indices.length === 0) return;
    this.set({ phase: "previewing", error: null, background: null });
    const key = v.currentKey;
    try {
      const p = await v.o.api("review_selection_preview", { ...this.selectionArgs(v), includeStatistics: true });
      if (!this.alive) return;
      this.set({ preview: p, previewKey: key });
      try {
        const c = await v.o.api("get_review_model_config", {});
        this.set({ config: c, configError: null });
      } catch (e) {
        this.set({ config: null, configError: failureText(e, v.text) });
      }
    } catch (e) {
      this.fail(e, false);
    } finally {
      if (this.alive) this.set({ phase: "idle" });
    }
  };

  showBackground = async (): Promise<void> => {
    const v = this.view;
    if (v.o.subject.digest === null) return;
    try {
      const p = await v.o.api("review_selection_preview", { ...this.selectionArgs(v), includeBackground: true });
      if (this.alive) this.set({ background: p.background ?? [] });
    } catch (e) {
      this.fail(e, false);
    }
  };

  fail = (e: unknown, refresh: boolean): void => {
    if (!this.alive) return;
    const text = this.view.text;
    const message = failureText(e, text, this.state.config?.baseUrl);
    if (message === null) {
      this.set({ notice: text("review.staleRefreshed"), preview: null });
      this.refreshWanted = true;
      const reread = this.view.o.reread;
      if (reread) reread();
      else if (refresh) this.set({ refreshTick: this.state.refreshTick + 1 });
      return;
    }
    this.set({ error: message });
  };

  start = async (): Promise<void> => {
    const v = this.view;
    const { subject, api, kv } = v.o;
    const messages = subject.messages;
    const { preview, config } = this.state;
    if (!messages || subject.digest === null || !preview || !this.previewCurrent) return;
    this.set({ error: null, notice: null, result: null });
    const digest = subject.digest;
    const asked = v.o.question.trim() !== "";
    try {
      this.set({ phase: "capturing" });
      const receipt = await api("capture_review_evidence", {
        ...this.selectionArgs(v),
        historyScope: { title: subject.title, firstRound: v.lo, lastRound: v.hi },
        executionSnapshot: executionSnapshot(messages, v.selection.indices),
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
      this.set({ phase: "checking" });
      const service = await api("review_preview", { captureId: receipt.captureId });
      const check = checkServicePreview(preview, config?.version ?? 0, service, asked);
      if (!check.ok) {
        this.set({ phase: "idle" });
        if (check.code === "REVIEW_PREVIEW_STALE") {
          await this.runPreview();
          this.set({ error: v.text("report.error.REVIEW_PREVIEW_STALE") });
        } else {
          this.set({ error: failureText(check.code, v.text) });
        }
        return;
      }
      const p: PendingJob = {
        requestId: newRequestId(),
        captureId: receipt.captureId,
        modelVersion: check.modelVersion,
        promptVersion: check.promptVersion,
        question: asked ? v.o.question : null,
        agent: subject.agent,
        path: subject.path,
        startedAt: Date.now(),
      };
      writeJson(kv, pendingKey(p.requestId), p);
      writeJson(kv, latestKey(subject.agent, subject.path), { requestId: p.requestId, captureId: p.captureId });
      this.view.o.onJob?.(p);
      await this.run(p, false);
    } catch (e) {
      this.set({ phase: "idle" });
      this.fail(e, true);
    }
  };

  /** Takes up a job that an earlier page left unfinished: it is offered for
   * resuming and followed while the service still knows it. */
  adopt = (p: PendingJob | null): void => {
    this.set({ pending: p });
    if (p) void this.follow(p);
  };

  cancel = async (): Promise<void> => {
    const current = this.job;
    if (!current) return;
    this.set({ phase: "cancelling" });
    try {
      await this.view.o.api("review_cancel", { requestId: current.requestId });
    } catch (e) {
      this.fail(e, false);
      this.set({ phase: "running" });
    }
    // An attached job ends through its own answer; a detached one is
    // already followed by its progress until it has stopped.
  };

  resume = (): void => {
    const pending = this.state.pending;
    if (pending) void this.run(pending, true);
  };

  forget = (): void => {
    const pending = this.state.pending;
    if (pending) this.ended(pending);
  };

  /** Forgets what was shown of another session (a job in flight is kept). */
  reset = (): void => {
    this.set({
      preview: null,
      previewKey: null,
      background: null,
      progress: EMPTY_PROGRESS,
      result: null,
      error: null,
      notice: null,
    });
    this.refreshWanted = false;
  };

  showReview = (review: StoredReview): void => {
    this.set({ result: review, error: null });
  };

  private viewOf(o: ReviewJobOptions): ReviewView {
    const { subject } = o;
    const messages = subject.messages;
    if (!this.roundsOf || this.roundsOf.messages !== messages || this.roundsOf.version !== subject.version) {
      this.roundsOf = { messages, version: subject.version, all: messages ? rounds(messages) : [] };
    }
    const all = this.roundsOf.all;
    const lo = Math.min(o.from, o.to);
    const hi = Math.max(o.from, o.to);
    if (!this.selectionOf || this.selectionOf.all !== all || this.selectionOf.lo !== lo || this.selectionOf.hi !== hi) {
      this.selectionOf = { all, lo, hi, selection: selectRounds(all, lo, hi) };
    }
    return {
      o,
      text: o.text ?? t,
      all,
      lo,
      hi,
      selection: this.selectionOf.selection,
      currentKey: `${subject.agent}:${subject.path}:${lo}-${hi}-${(subject.digest ?? []).join(",")}`,
    };
  }

  private selectionArgs(v: ReviewView) {
    const { subject } = v.o;
    return {
      agent: subject.agent,
      path: subject.path,
      watchDigest: subject.digest!,
      selectedIndices: v.selection.indices,
      contextIndices: [],
      turnStarts: v.selection.turnStarts,
    };
  }

  private finish(p: PendingJob, review: StoredReview): void {
    removeKey(this.view.o.kv, pendingKey(p.requestId));
    this.job = null;
    this.view.o.onJob?.(null);
    if (!this.alive) return;
    const s = this.state.progress;
    this.set({
      pending: null,
      result: review,
      progress: { ...s, completed: s.total || s.completed },
      phase: "idle",
    });
    this.view.o.onFinished?.(review, p);
  }

  private ended(p: PendingJob): void {
    this.job = null;
    removeKey(this.view.o.kv, pendingKey(p.requestId));
    this.view.o.onJob?.(null);
    this.view.o.onEnded?.(p);
    if (this.alive) this.set({ pending: null });
  }

  private async run(p: PendingJob, resume: boolean): Promise<void> {
    const api = this.view.o.api;
    this.job = { requestId: p.requestId, attached: true };
    this.set({ phase: "running", result: null, error: null, progress: EMPTY_PROGRESS });
    const channel = new Channel<ReviewUpdate>((u) => {
      if (this.alive) this.set({ progress: applyUpdate(this.state.progress, u) });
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
      this.finish(p, review);
    } catch (e) {
      if (jobEnded(e)) this.ended(p);
      else {
        this.job = null;
        if (this.alive) this.set({ pending: p });
      }
      if (this.alive) this.set({ phase: "idle" });
      this.fail(e, true);
    } finally {
      channel.close();
    }
  }

  /** Follows a job this page is not attached to (left running by an earlier
   * page): its progress is asked for once a second while the service still
   * runs or is cancelling it. A job the service does not know is offered
   * for resuming. */
  private async follow(p: PendingJob): Promise<void> {
    const { api } = this.view.o;
    const text = this.view.text;
    for (;;) {
      let state: string | undefined;
      try {
        const pr = await api("review_progress", { requestId: p.requestId });
        state = pr.state;
        if (this.alive && pr.extraction) {
          this.set({
            progress: {
              completed: pr.extraction.completed,
              total: pr.extraction.total,
              segments: pr.segmentDetails ?? [],
              evidence: 0,
            },
          });
        }
      } catch (e) {
        if (!this.alive) return;
        if (this.job?.requestId === p.requestId && !this.job.attached) this.job = null;
        this.set({ phase: "idle" });
        if (reviewErrorCode(errorText(e)) !== "REVIEW_NOT_FOUND") this.fail(e, false);
        return;
      }
      if (!this.alive || this.job?.attached) return;
      if (state === "COMPLETE") {
        try {
          this.finish(p, await api("review_detail", { id: p.requestId }));
        } catch (e) {
          this.set({ phase: "idle" });
          this.fail(e, false);
        }
        return;
      }
      if (state === "CANCELLED" || state === "FAILED") {
        this.ended(p);
        this.set({
          phase: "idle",
          error: text(state === "CANCELLED" ? "report.error.REVIEW_CANCELLED" : "review.error.generic"),
        });
        return;
      }
      this.job = { requestId: p.requestId, attached: false };
      this.set({ phase: state === "CANCELLING" ? "cancelling" : "running" });
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  private set(changes: Partial<ReviewJobState>): void {
    this.state = { ...this.state, ...changes };
    for (const fn of this.subs) fn();
  }
}
