import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { typedCall, type TypedCall } from "../api";
import { Channel } from "../bridge";
import { errorText } from "../gate";
import { locale, t, tn } from "../i18n";
import type { SessionMeta } from "../model";
import { browserStore, writeJson, type KeyValueStore } from "../prefs";
import type { Tab } from "../reader/store";
import { Icon } from "../ui/icons";
import {
  applyUpdate,
  checkServicePreview,
  EMPTY_PROGRESS,
  executionSnapshot,
  fileName,
  latestKey,
  makeOrigin,
  modelConfigured,
  newRequestId,
  originKey,
  parseLatest,
  parsePending,
  pendingKey,
  reviewErrorCode,
  rounds,
  selectRounds,
  type PendingJob,
  type ReviewState,
  type Round,
} from "./logic";
import { Assessments, formatTime } from "./Assessments";
import { failureText } from "./messages";
import type { BackgroundItem, ModelConfig, ReviewUpdate, SelectionPreview, StoredReview } from "./types";
import "../ui/side-panel.css";
import "./review.css";

type Phase = "idle" | "previewing" | "capturing" | "checking" | "running" | "cancelling";

const PAGE = 20;

function readJsonKey(kv: KeyValueStore, key: string): unknown {
  try {
    const raw = kv.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

function removeKey(kv: KeyValueStore, key: string): void {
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

/** One end of the selected span: a round picked by its number. */
function RoundSelect(props: {
  label: string;
  name: string;
  rounds: readonly Round[];
  value: number;
  disabled: boolean;
  onChange: (round: number) => void;
}) {
  return (
    <label>
      {props.label}
      <select
        name={props.name}
        value={String(props.value)}
        disabled={props.disabled}
        onChange={(e) => props.onChange(Number((e.target as HTMLSelectElement).value))}
      >
        {props.rounds.map((r) => (
          <option key={r.number} value={String(r.number)}>
            {t("review.round", { n: r.number, prompt: r.prompt.slice(0, 60) })}
          </option>
        ))}
      </select>
    </label>
  );
}

export function ReviewPanel(props: {
  tab: Tab;
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  session?: SessionMeta | null;
  kv?: KeyValueStore;
  onClose: () => void;
}) {
  const { tab } = props;
  const api: TypedCall = useMemo(() => typedCall(props.call), [props.call]);
  const kv = useMemo(() => props.kv ?? browserStore(), [props.kv]);
  const messages = tab.messages;
  const all = useMemo(() => (messages ? rounds(messages) : []), [messages, tab.version]);
  const [from, setFrom] = useState(1);
  const [to, setTo] = useState(1);
  const [question, setQuestion] = useState("");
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
  const [history, setHistory] = useState<StoredReview[]>([]);
  const [historyDone, setHistoryDone] = useState(false);
  const job = useRef<{ requestId: string; attached: boolean } | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  // A new transcript keeps the chosen span where it still fits.
  useEffect(() => {
    const n = all.length;
    if (n === 0) return;
    setTo((v) => (v < 1 || v > n ? n : v));
    setFrom((v) => (v < 1 || v > n ? 1 : v));
  }, [all.length]);
  useEffect(() => {
    if (all.length > 0 && to === 1 && from === 1) setTo(all.length);
    // only once, when the rounds first appear
  }, [all.length > 0]);

  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  const selection = useMemo(() => selectRounds(all, lo, hi), [all, lo, hi]);
  const currentKey = `${lo}-${hi}-${(tab.digest ?? []).join(",")}`;
  const previewCurrent = preview !== null && previewKey === currentKey;

  const loadHistory = async (reset: boolean) => {
    try {
      const page = await api("review_history", {
        agent: tab.agent,
        sessionPath: tab.path,
        offset: reset ? 0 : history.length,
        limit: PAGE,
      });
      if (!alive.current) return;
      const list = Array.isArray(page) ? page : [];
      setHistory((h) => (reset ? list : [...h, ...list]));
      setHistoryDone(list.length < PAGE);
    } catch {
      // The history is a convenience; the panel works without it.
    }
  };

  // Pick up a job of this session that did not finish, and the reviews so far.
  useEffect(() => {
    const latest = parseLatest(readJsonKey(kv, latestKey(tab.agent, tab.path)));
    const job = latest ? parsePending(readJsonKey(kv, pendingKey(latest.requestId))) : null;
    setPending(job);
    if (job) void followDetached(job);
    void loadHistory(true);
  }, [tab.agent, tab.path]);

  const runPreview = async (): Promise<void> => {
    if (!messages || tab.digest === null || selection.indices.length === 0) return;
    setPhase("previewing");
    setError(null);
    setBackground(null);
    const key = currentKey;
    try {
      const p = await api("review_selection_preview", {
        agent: tab.agent,
        path: tab.path,
        watchDigest: tab.digest,
        selectedIndices: selection.indices,
        contextIndices: [],
        turnStarts: selection.turnStarts,
        includeStatistics: true,
      });
      if (!alive.current) return;
      setPreview(p);
      setPreviewKey(key);
      try {
        const c = await api("get_review_model_config", {});
        setConfig(c);
        setConfigError(null);
      } catch (e) {
        setConfig(null);
        setConfigError(failureText(e));
      }
    } catch (e) {
      fail(e, false);
    } finally {
      if (alive.current) setPhase("idle");
    }
  };

  const showBackground = async () => {
    if (tab.digest === null) return;
    try {
      const p = await api("review_selection_preview", {
        agent: tab.agent,
        path: tab.path,
        watchDigest: tab.digest,
        selectedIndices: selection.indices,
        contextIndices: [],
        turnStarts: selection.turnStarts,
        includeBackground: true,
      });
      if (alive.current) setBackground(p.background ?? []);
    } catch (e) {
      fail(e, false);
    }
  };

  // A stale session refreshes the preview once the transcript has been read
  // again (the reader re-reads it on the change), never in a loop.
  const refreshWanted = useRef(false);
  const [refreshTick, setRefreshTick] = useState(0);
  function fail(e: unknown, refresh: boolean) {
    if (!alive.current) return;
    const text = failureText(e);
    if (text === null) {
      setNotice(t("review.staleRefreshed"));
      setPreview(null);
      refreshWanted.current = true;
      if (refresh) setRefreshTick((n) => n + 1);
      return;
    }
    setError(text);
  }
  useEffect(() => {
    if (!refreshWanted.current || !messages || tab.digest === null || tab.loading) return;
    refreshWanted.current = false;
    void runPreview();
  }, [currentKey, tab.loading, refreshTick]);

  const finish = (requestId: string, review: StoredReview) => {
    removeKey(kv, pendingKey(requestId));
    job.current = null;
    if (!alive.current) return;
    setPending(null);
    setResult(review);
    setProgress((p) => ({ ...p, completed: p.total || p.completed }));
    setPhase("idle");
    void loadHistory(true);
  };

  const run = async (p: PendingJob, resume: boolean) => {
    job.current = { requestId: p.requestId, attached: true };
    setPhase("running");
    setResult(null);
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
      finish(p.requestId, review);
    } catch (e) {
      job.current = null;
      if (jobEnded(e)) {
        removeKey(kv, pendingKey(p.requestId));
        if (alive.current) setPending(null);
      } else if (alive.current) {
        setPending(p);
      }
      if (alive.current) setPhase("idle");
      fail(e, true);
    } finally {
      channel.close();
    }
  };

  const start = async () => {
    if (!messages || tab.digest === null || !preview || !previewCurrent) return;
    setError(null);
    setNotice(null);
    setResult(null);
    const digest = tab.digest;
    const asked = question.trim() !== "";
    try {
      setPhase("capturing");
      const receipt = await api("capture_review_evidence", {
        agent: tab.agent,
        path: tab.path,
        watchDigest: digest,
        selectedIndices: selection.indices,
        contextIndices: [],
        turnStarts: selection.turnStarts,
        historyScope: { title: tab.title, firstRound: lo, lastRound: hi },
        executionSnapshot: executionSnapshot(messages, selection.indices),
      });
      const meta: SessionMeta = props.session ?? {
        id: fileName(tab.path),
        fileName: fileName(tab.path),
        path: tab.path,
        title: tab.title,
        cwd: null,
        created: null,
        modified: 0,
        size: 0,
        messageCount: messages.length,
        codexInternal: false,
        codexArchived: false,
      };
      writeJson(kv, originKey(receipt.captureId), makeOrigin(tab.project, tab.agent, meta, digest));
      setPhase("checking");
      const service = await api("review_preview", { captureId: receipt.captureId });
      const check = checkServicePreview(preview, config?.version ?? 0, service, asked);
      if (!check.ok) {
        setPhase("idle");
        if (check.code === "REVIEW_PREVIEW_STALE") {
          await runPreview();
          setError(t("report.error.REVIEW_PREVIEW_STALE"));
        } else {
          setError(failureText(check.code));
        }
        return;
      }
      const p: PendingJob = {
        requestId: newRequestId(),
        captureId: receipt.captureId,
        modelVersion: check.modelVersion,
        promptVersion: check.promptVersion,
        question: asked ? question : null,
        agent: tab.agent,
        path: tab.path,
        startedAt: Date.now(),
      };
      writeJson(kv, pendingKey(p.requestId), p);
      writeJson(kv, latestKey(tab.agent, tab.path), { requestId: p.requestId, captureId: p.captureId });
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
  async function followDetached(p: PendingJob) {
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
          finish(p.requestId, await api("review_detail", { id: p.requestId }));
        } catch (e) {
          setPhase("idle");
          fail(e, false);
        }
        return;
      }
      if (state === "CANCELLED" || state === "FAILED") {
        job.current = null;
        removeKey(kv, pendingKey(p.requestId));
        setPending(null);
        setPhase("idle");
        setError(t(state === "CANCELLED" ? "report.error.REVIEW_CANCELLED" : "review.error.generic"));
        return;
      }
      job.current = { requestId: p.requestId, attached: false };
      setPhase(state === "CANCELLING" ? "cancelling" : "running");
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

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

  const forget = () => {
    if (pending) removeKey(kv, pendingKey(pending.requestId));
    setPending(null);
  };

  const openReview = async (id: string) => {
    try {
      setResult(await api("review_detail", { id }));
      setError(null);
    } catch (e) {
      fail(e, false);
    }
  };

  const busy = phase !== "idle";
  const running = phase === "running" || phase === "cancelling";
  const stageText =
    phase === "previewing"
      ? t("review.previewing")
      : phase === "capturing"
        ? t("review.capturing")
        : phase === "checking"
          ? t("review.checking")
          : null;

  return (
    <aside class="side-panel review-panel" aria-label={t("review.title")} aria-busy={busy}>
      <header class="side-panel-head review-head">
        <Icon name="review" />
        <h3>{t("review.title")}</h3>
        <button class="icon" title={t("review.close")} aria-label={t("review.close")} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      <div class="review-body">
        {!messages || tab.digest === null ? (
          <p class="muted">{t("review.notLoaded")}</p>
        ) : all.length === 0 ? (
          <p class="muted">{t("review.noRounds")}</p>
        ) : (
          <div class="review-span">
            <RoundSelect
              label={t("review.from")}
              name="review-from"
              rounds={all}
              value={from}
              disabled={running}
              onChange={setFrom}
            />
            <RoundSelect
              label={t("review.to")}
              name="review-to"
              rounds={all}
              value={to}
              disabled={running}
              onChange={setTo}
            />
            <button class="review-preview" onClick={() => void runPreview()} disabled={busy}>
              <Icon name="search" />
              {t("review.preview")}
            </button>
          </div>
        )}

        {pending && !running && (
          <div class="review-pending" role="status">
            <Icon name="warning" />
            <span>{t("review.pending")}</span>
            <button onClick={() => void run(pending, true)} disabled={busy}>
              {t("review.resume")}
            </button>
            <button onClick={forget} disabled={busy}>
              {t("review.discard")}
            </button>
          </div>
        )}

        {stageText && (
          <div class="review-stage" role="status">
            <span class="spinner" aria-hidden="true" />
            {stageText}
          </div>
        )}
        {notice && (
          <div class="review-notice" role="status">
            {notice}
          </div>
        )}
        {error && (
          <div class="error-line" role="alert">
            {error}
          </div>
        )}

        {preview && (
          <section class={"review-summary" + (previewCurrent ? "" : " stale")}>
            <div class="review-figures">
              <span class="figure segments">{tn("review.segments", preview.segmentCount)}</span>
              <span class="figure tokens">
                {t("review.tokens", {
                  tokens: preview.inputTokens.toLocaleString(locale()),
                  limit: preview.materialLimit.toLocaleString(locale()),
                })}
              </span>
              {preview.omittedBlocks > 0 && <span class="figure">{tn("review.omitted", preview.omittedBlocks)}</span>}
            </div>
            {configError ? (
              <p class="review-config error-text">{configError}</p>
            ) : (
              config &&
              !modelConfigured(config) && (
                <p class="review-config muted">{t("report.error.REVIEW_MODEL_NOT_CONFIGURED")}</p>
              )
            )}
            {background === null ? (
              <button class="link" onClick={() => void showBackground()} disabled={busy}>
                {t("review.backgroundShow")}
              </button>
            ) : (
              <details class="review-background" open>
                <summary>{t("review.background")}</summary>
                {background.length === 0 ? (
                  <p class="muted">{t("review.backgroundEmpty")}</p>
                ) : (
                  background.map((b, i) => (
                    <div class="bg-item" key={i}>
                      <div class="bg-label">
                        {b.label}
                        {b.delta && <span class="badge">{t("review.backgroundChanged")}</span>}
                      </div>
                      <pre class="bg-text">{b.text}</pre>
                    </div>
                  ))
                )}
              </details>
            )}
            <label class="review-question">
              {t("review.question")}
              <textarea
                name="review-question"
                rows={2}
                value={question}
                disabled={busy}
                onInput={(e) => setQuestion((e.target as HTMLTextAreaElement).value)}
              />
            </label>
            <button class="primary review-start" onClick={() => void start()} disabled={busy || !previewCurrent}>
              <Icon name="review" />
              {t("review.start")}
            </button>
          </section>
        )}

        {running && (
          <section class="review-progress" role="status">
            <div class="progress-line">
              <span class="spinner" aria-hidden="true" />
              <span>
                {progress.total > 0
                  ? t("review.running", { done: progress.completed, total: progress.total })
                  : t("review.waiting")}
              </span>
              <button class="review-cancel" onClick={() => void cancel()} disabled={phase === "cancelling"}>
                <Icon name="close" />
                {phase === "cancelling" ? t("review.cancelling") : t("review.cancel")}
              </button>
            </div>
            <progress max={progress.total || 1} value={progress.completed} />
            {progress.segments.length > 0 && <Assessments segments={progress.segments} />}
          </section>
        )}

        {result && (
          <section class="review-result">
            <h4>
              <Icon name="check" />
              {t("review.done")}
            </h4>
            <p class="muted small">
              {t("review.assessor", {
                name:
                  !result.assessor || result.assessor === "builtin" ? t("review.assessor.builtin") : result.assessor,
              })}
              {result.createdAt ? " · " + formatTime(result.createdAt) : ""}
            </p>
            {result.question && (
              <p class="review-asked">
                <strong>{t("reports.question")}: </strong>
                {result.question}
              </p>
            )}
            <Assessments segments={result.segmentDetails ?? []} />
          </section>
        )}

        <section class="review-history">
          <h4>{t("review.history")}</h4>
          {history.length === 0 ? (
            <p class="muted small">{t("review.noReviews")}</p>
          ) : (
            <ul>
              {history.map((r) => (
                <li key={r.id}>
                  <button class="link" onClick={() => void openReview(r.id)}>
                    {r.createdAt ? formatTime(r.createdAt) : r.id}
                  </button>
                  <span class="muted small">{tn("reports.segments", r.segmentDetails?.length ?? 0)}</span>
                </li>
              ))}
            </ul>
          )}
          {!historyDone && history.length > 0 && (
            <button onClick={() => void loadHistory(false)}>{t("review.loadMore")}</button>
          )}
        </section>
      </div>
    </aside>
  );
}
