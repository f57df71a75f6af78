import { backendText } from "../i18n/backend";
import { useEffect, useRef, useState } from "preact/hooks";
import type { TypedCall } from "../api";
import { errorText } from "../gate";
import { checkTranscript, type Agent, type Digest, type Msg, type SessionMeta } from "../model";
import { t } from "../i18n";
import type { KeyValueStore } from "../prefs";
import { Assessments } from "../review/Assessments";
import { assessorLine, JobProgress, JobStatus, PreviewSummary, SpanPicker } from "../review/JobViews";
import { fileName, parsePending, pendingKey } from "../review/logic";
import { PAGE_TEXTS } from "../review/messages";
import { readJsonKey, useReviewJob } from "../review/useReviewJob";
import { Icon } from "../ui/icons";
import { chooseRounds, chooseSession, fitRounds, sideOf, type SideDraft, type SideName } from "./draft";
import { SessionPicker } from "./SessionPicker";
import { segmentFacts, TEXT } from "./texts";

// One side of the comparison, prepared as the review panel prepares a
// review: a session and its rounds, the preview, the review with its
// progress; the finished review becomes the side.

interface Transcript {
  messages: Msg[] | null;
  digest: Digest | null;
  version: number;
  loading: boolean;
  error: string | null;
}

const NO_TRANSCRIPT: Transcript = { messages: null, digest: null, version: 0, loading: false, error: null };

export function SidePrep(props: {
  name: SideName;
  side: SideDraft;
  api: TypedCall;
  kv: KeyValueStore;
  onChange: (update: (side: SideDraft) => SideDraft) => void;
}) {
  const { name, side, api, kv, onChange } = props;
  const label = name === "baseline" ? TEXT.baseline : TEXT.candidate;
  const [doc, setDoc] = useState<Transcript>(NO_TRANSCRIPT);
  // The listing record of a session chosen on this page, for the review's origin.
  const [meta, setMeta] = useState<SessionMeta | null>(null);
  const readSeq = useRef(0);

  const read = async (agent: Agent, path: string) => {
    const seq = ++readSeq.current;
    setDoc((d) => ({ ...d, loading: true, error: null }));
    try {
      const t = checkTranscript(await api("read_session", { agent, path }), agent);
      if (seq !== readSeq.current) return;
      setDoc((d) => ({
        messages: t.messages,
        digest: Array.isArray(t.watchDigest) ? t.watchDigest : null,
        version: d.version + 1,
        loading: false,
        error: null,
      }));
    } catch (e) {
      if (seq === readSeq.current) setDoc((d) => ({ ...d, loading: false, error: errorText(e) }));
    }
  };

  const reread = () => {
    if (side.path !== null) void read(side.agent, side.path);
  };

  const path = side.path ?? "";
  const title = side.title ?? fileName(path);
  const job = useReviewJob({
    subject: {
      agent: side.agent,
      path,
      project: side.project ?? "",
      title,
      messages: side.path === null ? null : doc.messages,
      digest: doc.digest,
      loading: doc.loading,
      version: doc.version,
      session: meta && meta.path === side.path ? meta : null,
    },
    api,
    kv,
    from: side.from,
    to: side.to,
    question: "",
    text: PAGE_TEXTS.t,
    reread: () => reread(),
    onJob: (p) => onChange((s) => (p === null || s.path === p.path ? { ...s, requestId: p?.requestId ?? null } : s)),
    onFinished: (review, p) =>
      onChange((s) =>
        s.path === p.path
          ? { ...s, requestId: null, review: sideOf(review, { title, firstRound: job.lo, lastRound: job.hi }) }
          : s,
      ),
  });

  // Another session: what was shown of the earlier one goes.
  useEffect(() => {
    readSeq.current++;
    setDoc(NO_TRANSCRIPT);
    job.reset();
    if (side.path !== null) void read(side.agent, side.path);
  }, [side.agent, side.path]);

  // The rounds are the whole session until the user chose, and stay within it.
  const count = job.rounds.length;
  useEffect(() => {
    if (count === 0) return;
    const [from, to] = fitRounds(side.from, side.to, count);
    if (from !== side.from || to !== side.to) onChange((s) => ({ ...s, from, to }));
  }, [count, side.from, side.to]);

  // A job an earlier page left running is followed; a finished side shows its review.
  useEffect(() => {
    if (side.requestId) {
      const p = parsePending(readJsonKey(kv, pendingKey(side.requestId)));
      if (p && p.path === side.path) job.adopt(p);
      else onChange((s) => ({ ...s, requestId: null }));
    }
    if (side.review && !job.result) {
      api("review_detail", { id: side.review.reviewId })
        .then((r) => job.showReview(r))
        .catch(() => {
          // The side still holds the review; only its assessments are not shown.
        });
    }
  }, []);

  const locked = job.busy || job.pending !== null;
  const done = side.review;
  const shown = job.result && done && job.result.id === done.reviewId ? job.result : null;
  const previewDetails = job.preview?.segmentDetails ?? [];

  return (
    <section class={`bench-side bench-side-${name}`} aria-label={label} aria-busy={job.busy || doc.loading}>
      <header class="bench-side-head">
        <Icon name={name === "baseline" ? "archive" : "review"} />
        <h4>{label}</h4>
        <span
          class={"bench-badge" + (done ? " ready" : job.running ? " running" : "")}
          title={done ? done.reviewId : undefined}
        >
          {done ? <Icon name="check" size={12} /> : job.running ? <span class="spinner" aria-hidden="true" /> : null}
          {done ? TEXT.ready : job.running ? TEXT.runningBadge : TEXT.notReady}
        </span>
      </header>
      <SessionPicker
        api={api}
        kv={kv}
        name={name}
        agent={side.agent}
        project={side.project}
        path={side.path}
        title={side.title}
        disabled={locked}
        onChoose={(agent, project, session) => {
          setMeta(session);
          onChange((s) => chooseSession(s, agent, project, session));
        }}
      />
      {side.path === null && <p class="muted small">{TEXT.notChosen}</p>}
      {doc.loading && (
        <div class="review-stage" role="status">
          <span class="spinner" aria-hidden="true" />
          {TEXT.reading}
        </div>
      )}
      {doc.error && (
        <div class="error-line" role="alert">
          {t("bench.failed", { reason: backendText(doc.error) })}
          <button class="icon" title={TEXT.reread} aria-label={TEXT.reread} onClick={reread}>
            <Icon name="refresh" />
          </button>
        </div>
      )}
      {doc.messages &&
        (count === 0 ? (
          <p class="muted">{PAGE_TEXTS.t("review.noRounds")}</p>
        ) : (
          <SpanPicker
            job={job}
            names={[`${name}-from`, `${name}-to`]}
            from={side.from || 1}
            to={side.to || count}
            onFrom={(n) => onChange((s) => chooseRounds(s, n, s.to))}
            onTo={(n) => onChange((s) => chooseRounds(s, s.from, n))}
            texts={PAGE_TEXTS}
          />
        ))}
      <JobStatus job={job} texts={PAGE_TEXTS} />
      <PreviewSummary job={job} texts={PAGE_TEXTS}>
        {previewDetails.length > 0 && (
          <details class="bench-details">
            <summary>{TEXT.details}</summary>
            <ol>
              {previewDetails.map((d) => (
                <li key={d.number}>
                  <span class="bench-detail-head">
                    {PAGE_TEXTS.t("review.segment", {
                      n: d.number,
                      first: d.firstMessage + 1,
                      last: d.lastMessage + 1,
                    })}
                  </span>
                  <span class="muted small">{segmentFacts(d).join(" · ")}</span>
                </li>
              ))}
            </ol>
          </details>
        )}
      </PreviewSummary>
      <JobProgress job={job} texts={PAGE_TEXTS} />
      {done && (
        <section class="review-result bench-side-review">
          <h4>
            <Icon name="check" />
            {TEXT.sideReview}
          </h4>
          <p class="muted small">
            {done.scope
              ? `${done.scope.title} · ${TEXT.rounds(done.scope.firstRound, done.scope.lastRound)}`
              : fileName(done.sessionPath ?? "") || done.reviewId}
          </p>
          {shown && (
            <>
              <p class="muted small">{assessorLine(shown, PAGE_TEXTS)}</p>
              <details class="bench-assessments">
                <summary>
                  {TEXT.assessments} · {TEXT.segments(shown.segmentDetails?.length ?? 0)}
                </summary>
                <Assessments segments={shown.segmentDetails ?? []} texts={PAGE_TEXTS} />
              </details>
            </>
          )}
        </section>
      )}
    </section>
  );
}
