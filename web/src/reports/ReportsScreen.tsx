import { useEffect, useRef, useState } from "preact/hooks";
import type { TypedCall } from "../api";
import { locale, t, tn } from "../i18n";
import { checkTranscript, type Agent } from "../model";
import type { KeyValueStore } from "../prefs";
import { Assessments, formatTime } from "../review/Assessments";
import { acceptsOrigin, fileName, originKey, parseOrigin } from "../review/logic";
import { failureText } from "../review/messages";
import type { ReviewSessionMetadata, StoredReview } from "../review/types";
import { Icon } from "../ui/icons";
import "../review/review.css";

const PAGE = 20;
/** The most paths one metadata call may name. */
const METADATA_BATCH = 60;

export interface OpenTarget {
  agent: Agent;
  path: string;
  title: string;
  projectKey: string | null;
}

const isAgent = (a: unknown): a is Agent => a === "claude" || a === "codex";

/** Paths of the listed reviews, per agent, that have not been described (or
 * asked about) yet. */
export function undescribed(reviews: readonly StoredReview[], asked: ReadonlySet<string>): Map<Agent, string[]> {
  const out = new Map<Agent, string[]>();
  for (const r of reviews) {
    if (!isAgent(r.agent) || typeof r.sessionPath !== "string") continue;
    const key = r.agent + ":" + r.sessionPath;
    if (asked.has(key)) continue;
    const list = out.get(r.agent) ?? [];
    if (!list.includes(r.sessionPath)) list.push(r.sessionPath);
    out.set(r.agent, list);
  }
  return out;
}

export function ReportsScreen(props: {
  api: TypedCall;
  kv: KeyValueStore;
  onOpenSession: (target: OpenTarget) => void;
  onBack: () => void;
}) {
  const { api, kv } = props;
  const [reviews, setReviews] = useState<StoredReview[]>([]);
  const [done, setDone] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [meta, setMeta] = useState<Map<string, ReviewSessionMetadata>>(new Map());
  const asked = useRef(new Set<string>());
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<StoredReview | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const describe = async (list: StoredReview[]) => {
    for (const [agent, paths] of undescribed(list, asked.current)) {
      for (const p of paths) asked.current.add(agent + ":" + p);
      for (let i = 0; i < paths.length; i += METADATA_BATCH) {
        try {
          const found = await api("review_history_metadata", { agent, paths: paths.slice(i, i + METADATA_BATCH) });
          if (!alive.current) return;
          setMeta((m) => {
            const next = new Map(m);
            for (const d of found) next.set(agent + ":" + d.path, d);
            return next;
          });
        } catch {
          // Undescribed rows show their file name.
        }
      }
    }
  };

  const load = async (reset: boolean) => {
    setLoading(true);
    setError(null);
    try {
      const page = await api("review_history", { offset: reset ? 0 : reviews.length, limit: PAGE });
      if (!alive.current) return;
      const list = Array.isArray(page) ? page : [];
      const all = reset ? list : [...reviews, ...list];
      setReviews(all);
      setDone(list.length < PAGE);
      void describe(all);
    } catch (e) {
      if (alive.current) setError(failureText(e) ?? t("review.error.generic"));
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  useEffect(() => void load(true), []);

  // Reviews clicked in quick succession may answer out of order: only the last one chosen
  // is shown.
  const detailSeq = useRef(0);
  const choose = async (id: string) => {
    const seq = ++detailSeq.current;
    setSelected(id);
    setDetail(null);
    setDetailError(null);
    try {
      const d = await api("review_detail", { id });
      if (alive.current && seq === detailSeq.current) setDetail(d);
    } catch (e) {
      if (alive.current && seq === detailSeq.current) setDetailError(failureText(e) ?? t("review.error.generic"));
    }
  };

  const describeRow = (r: StoredReview) => {
    const d = isAgent(r.agent) && r.sessionPath ? meta.get(r.agent + ":" + r.sessionPath) : undefined;
    return {
      title: d?.title || (r.sessionPath ? fileName(r.sessionPath) : t("reports.unknownSession")),
      project: d?.project ?? "",
      projectPath: d?.projectPath ?? "",
    };
  };

  const open = async (r: StoredReview) => {
    if (!isAgent(r.agent) || !r.sessionPath) return;
    const row = describeRow(r);
    const origin = r.captureId ? parseOrigin(readJson(kv, originKey(r.captureId))) : null;
    if (!origin) {
      props.onOpenSession({ agent: r.agent, path: r.sessionPath, title: row.title, projectKey: null });
      return;
    }
    setOpening(true);
    setDetailError(null);
    // A session still being read when another review is chosen is not opened after all: the
    // user has moved on, and its answer or failure would land on the other review.
    const seq = detailSeq.current;
    const current = () => alive.current && seq === detailSeq.current;
    try {
      const answer = checkTranscript(
        await api("read_session", { agent: origin.agent, path: origin.session.path, matchDigest: origin.digest }),
        origin.agent,
      );
      if (!current()) return;
      if (acceptsOrigin(answer, origin.digest) === null) {
        setDetailError(t("reports.changed"));
        return;
      }
      props.onOpenSession({
        agent: origin.agent,
        path: origin.session.path,
        title: row.title,
        projectKey: origin.projectKey,
      });
    } catch (e) {
      if (current()) setDetailError(failureText(e) ?? t("reports.changed"));
    } finally {
      if (alive.current) setOpening(false);
    }
  };

  const chosen = reviews.find((r) => r.id === selected) ?? null;

  return (
    <section class="reports" aria-busy={loading}>
      <header class="screen-head">
        <button class="icon" title={t("nav.reader")} aria-label={t("nav.reader")} onClick={props.onBack}>
          <Icon name="back" />
        </button>
        <Icon name="reports" />
        <h2>{t("reports.title")}</h2>
        <button onClick={() => void load(true)} disabled={loading}>
          <Icon name="refresh" />
          {t("reports.refresh")}
        </button>
      </header>
      {error && (
        <div class="error-line" role="alert">
          {error}
        </div>
      )}
      <div class="reports-body">
        <div class="reports-list">
          {reviews.length === 0 && !loading && !error && <p class="empty">{t("reports.empty")}</p>}
          <ul>
            {reviews.map((r) => {
              const row = describeRow(r);
              return (
                <li key={r.id} class={"report-row" + (r.id === selected ? " on" : "")}>
                  <button onClick={() => void choose(r.id)} aria-pressed={r.id === selected}>
                    <span class="report-title" title={row.title}>
                      {row.title}
                    </span>
                    <span class="report-meta">
                      {row.project && <span title={row.projectPath}>{row.project}</span>}
                      {r.createdAt && <span>{formatTime(r.createdAt)}</span>}
                      <span>{tn("reports.segments", r.segmentDetails?.length ?? 0)}</span>
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
          <div class="list-foot">
            {loading && (
              <>
                <span class="spinner" aria-hidden="true" />
                {t("reports.loading")}
              </>
            )}
            {!loading && reviews.length > 0 && (
              <span class="muted">{t("reports.loaded", { n: reviews.length.toLocaleString(locale() ?? "en") })}</span>
            )}
            {!loading && !done && reviews.length > 0 && (
              <button class="reports-more" onClick={() => void load(false)}>
                {t("review.loadMore")}
              </button>
            )}
          </div>
        </div>
        <div class="reports-detail">
          {!chosen ? (
            <p class="empty">{t("reports.choose")}</p>
          ) : (
            <>
              <h3>{describeRow(chosen).title}</h3>
              <div class="muted small" title={describeRow(chosen).projectPath}>
                {describeRow(chosen).project}
              </div>
              <div class="detail-actions">
                <button class="reports-open" onClick={() => void open(chosen)} disabled={opening}>
                  <Icon name="sessions" />
                  {opening ? t("reports.opening") : t("reports.open")}
                </button>
                {detail && (
                  <span class="muted small">
                    {t("review.assessor", {
                      name:
                        !detail.assessor || detail.assessor === "builtin"
                          ? t("review.assessor.builtin")
                          : detail.assessor,
                    })}
                  </span>
                )}
              </div>
              {detailError && (
                <div class="error-line" role="alert">
                  {detailError}
                </div>
              )}
              {detail?.question && (
                <p>
                  <strong>{t("reports.question")}: </strong>
                  {detail.question}
                </p>
              )}
              {detail ? (
                <Assessments segments={detail.segmentDetails ?? []} />
              ) : (
                !detailError && (
                  <div class="list-foot">
                    <span class="spinner" aria-hidden="true" />
                  </div>
                )
              )}
            </>
          )}
        </div>
      </div>
    </section>
  );
}

function readJson(kv: KeyValueStore, key: string): unknown {
  try {
    const raw = kv.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}
