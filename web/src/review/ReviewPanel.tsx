import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { typedCall, type TypedCall } from "../api";
import { t, tn } from "../i18n";
import type { SessionMeta } from "../model";
import { browserStore, type KeyValueStore } from "../prefs";
import type { Tab } from "../reader/store";
import { Icon } from "../ui/icons";
import { fitRounds, latestKey, parseLatest, parsePending, pendingKey, rounds, type PendingJob } from "./logic";
import { Assessments, formatTime } from "./Assessments";
import { assessorLine, JobProgress, JobStatus, PreviewSummary, SpanPicker } from "./JobViews";
import type { StoredReview } from "./types";
import { readJsonKey, useReviewJob } from "./useReviewJob";
import { unsaved, useKept, type Work } from "../app/unsaved";
import "../ui/side-panel.css";
import "./review.css";

const PAGE = 20;

/** What the user set up for a review of one session: the span (0 until chosen: the whole
 * session) and the question, with the question last sent with a review, and the session's
 * title as last shown (a review may end while the panel shows another session). */
interface ReviewSetup {
  from: number;
  to: number;
  question: string;
  sent: string | null;
  title: string;
}

const setupKey = (agent: string, path: string) => `review:${agent}:${path}`;

/** A question typed and not yet sent with a review is the user's work. */
function questionWork(s: ReviewSetup): Work | null {
  return s.question.trim() !== "" && s.question !== s.sent
    ? {
        label: () => t("unsaved.work.reviewQuestion", { session: s.title }),
        name: () => s.title,
        itself: true,
        keeping: "kept",
        screen: "reader",
      }
    : null;
}

/** Changes the setup kept for the session a review job was taken of, shown or not. */
function changeSetupOf(job: PendingJob, change: (s: ReviewSetup) => ReviewSetup): void {
  const key = setupKey(job.agent, job.path);
  const s = unsaved.read<ReviewSetup>(key);
  if (s) unsaved.write(key, change(s), questionWork);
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
  // Kept per session while the page runs: closing the panel, opening another session or
  // screen and coming back finds the span and the question as they were.
  const [setup, keep] = useKept<ReviewSetup>(
    setupKey(tab.agent, tab.path),
    () => ({ from: 0, to: 0, question: "", sent: null, title: tab.title }),
    questionWork,
  );
  const setSetup = (change: (s: ReviewSetup) => ReviewSetup) => keep((s) => ({ ...change(s), title: tab.title }));
  const question = setup.question;
  const count = useMemo(() => (messages ? rounds(messages).length : 0), [messages, tab.version]);
  const [from, to] = fitRounds(setup.from, setup.to, count).map((n) => n || 1);
  const choose = (from: number, to: number) => setSetup((s) => ({ ...s, from, to }));
  const [history, setHistory] = useState<StoredReview[]>([]);
  const [historyDone, setHistoryDone] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const review = useReviewJob({
    subject: {
      agent: tab.agent,
      path: tab.path,
      project: tab.project,
      title: tab.title,
      messages,
      digest: tab.digest,
      loading: tab.loading,
      version: tab.version,
      session: props.session,
    },
    api,
    kv,
    from,
    to,
    question,
    // A question sent with a review is in the review: no longer the user's unsaved work,
    // while the review is under way or done. A review that ends without a result (refused,
    // cancelled, failed) gives the question back to the user's work.
    onJob: (p) => p && changeSetupOf(p, (s) => ({ ...s, sent: p.question ?? "" })),
    onEnded: (p) => changeSetupOf(p, (s) => (s.sent === (p.question ?? "") ? { ...s, sent: null } : s)),
    onFinished: () => void loadHistory(true),
  });
  const all = review.rounds;

  // One page of the history at a time: a second click on "more" while a page comes would
  // ask for the same rows again and show them twice. A reading from the start replaces
  // whatever was asked before it, and an answer to an earlier one is dropped.
  const historySeq = useRef(0);
  const [historyLoading, setHistoryLoading] = useState(false);
  const moreLoading = useRef(false);
  const loadHistory = async (reset: boolean) => {
    if (!reset && moreLoading.current) return;
    const seq = ++historySeq.current;
    moreLoading.current = true;
    setHistoryLoading(true);
    try {
      const page = await api("review_history", {
        agent: tab.agent,
        sessionPath: tab.path,
        offset: reset ? 0 : history.length,
        limit: PAGE,
      });
      if (!alive.current || seq !== historySeq.current) return;
      const list = Array.isArray(page) ? page : [];
      setHistory((h) => (reset ? list : [...h, ...list]));
      setHistoryDone(list.length < PAGE);
    } catch {
      // The history is a convenience; the panel works without it.
    } finally {
      if (seq === historySeq.current) {
        moreLoading.current = false;
        if (alive.current) setHistoryLoading(false);
      }
    }
  };

  // Pick up a job of this session that did not finish, and the reviews so far.
  useEffect(() => {
    const latest = parseLatest(readJsonKey(kv, latestKey(tab.agent, tab.path)));
    review.adopt(latest ? parsePending(readJsonKey(kv, pendingKey(latest.requestId))) : null);
    void loadHistory(true);
  }, [tab.agent, tab.path]);

  // Reviews opened in quick succession may answer out of order: the last one opened is shown.
  const openSeq = useRef(0);
  const openReview = async (id: string) => {
    const seq = ++openSeq.current;
    try {
      const stored = await api("review_detail", { id });
      if (seq === openSeq.current) review.showReview(stored);
    } catch (e) {
      if (seq === openSeq.current) review.fail(e, false);
    }
  };

  const { busy, result } = review;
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
          <SpanPicker
            job={review}
            names={["review-from", "review-to"]}
            from={from}
            to={to}
            onFrom={(n) => choose(n, to)}
            onTo={(n) => choose(from, n)}
          />
        )}
        {/* Beside the span it goes with, and shown whenever a span can be chosen, so a
            question kept from earlier is seen on return; a question typed stays in sight
            while the session has no rounds to review (read again after a reset, say). */}
        {(question !== "" || (messages && tab.digest !== null && all.length > 0)) && (
          <label class="review-question">
            {t("review.question")}
            <textarea
              name="review-question"
              rows={2}
              value={question}
              disabled={review.busy}
              onInput={(e) => {
                const question = (e.target as HTMLTextAreaElement).value;
                setSetup((s) => ({ ...s, question }));
              }}
            />
          </label>
        )}

        <JobStatus job={review} />
        <PreviewSummary job={review} />
        <JobProgress job={review} />

        {result && (
          <section class="review-result">
            <h4>
              <Icon name="check" />
              {t("review.done")}
            </h4>
            <p class="muted small">{assessorLine(result)}</p>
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
            <button disabled={historyLoading} onClick={() => void loadHistory(false)}>
              {t("review.loadMore")}
            </button>
          )}
        </section>
      </div>
    </aside>
  );
}
