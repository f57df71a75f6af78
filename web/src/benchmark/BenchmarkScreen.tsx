import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { typedBenchmarkCall, typedCall, type TypedBenchmarkCall, type TypedCall } from "../api";
import { invoke } from "../bridge";
import { errorText, makeGate } from "../gate";
import type { KeyValueStore } from "../prefs";
import { writeJson } from "../prefs";
import { formatTime, Rating } from "../review/Assessments";
import { BENCHMARK_DRAFT_KEY, fileName, newRequestId } from "../review/logic";
import type { BenchmarkRecord, BenchmarkReview, BenchmarkSide, StoredReview, Verdict } from "../review/types";
import { Icon } from "../ui/icons";
import "../review/review.css";

// The benchmark screen's texts are fixed Chinese whatever the language.
const TEXT = {
  title: "复核基准对比",
  back: "返回会话",
  prepare: "准备对比",
  reviews: "已完成的复核",
  noReviews: "还没有可用于对比的复核。",
  baseline: "基线",
  candidate: "候选",
  asBaseline: "设为基线",
  asCandidate: "设为候选",
  unset: "未选择",
  save: "保存对比",
  saving: "正在保存…",
  saved: "对比已保存。",
  history: "对比记录",
  noHistory: "还没有保存的对比。",
  more: "加载更多",
  loading: "加载中…",
  choose: "选择一条对比记录以进行人工复核。",
  manual: "人工复核",
  comparability: "可比性",
  judgments: "各维度判断",
  taskPairs: "任务配对",
  sameTask: "同一任务",
  saveReview: "保存复核",
  reviewSaved: "复核已保存。",
  readFailed: "无法读取已保存的复核。",
  notSaved: "复核尚未保存。",
  failed: "操作失败：",
  segments: (n: number) => `${n} 个片段`,
  segmentPair: (a: number, b: number) => `基线片段 ${a} ↔ 候选片段 ${b}`,
  noDimensions: "两次复核都没有评估维度。",
} as const;

const COMPARABILITY: [string, string][] = [
  ["comparable", "可比"],
  ["partial", "部分可比"],
  ["not_comparable", "不可比"],
  ["unknown", "未知"],
];
const VERDICTS: [Verdict, string][] = [
  ["baseline", "基线更好"],
  ["same", "相当"],
  ["candidate", "候选更好"],
];

const PAGE = 20;

interface Draft {
  baseline: BenchmarkSide | null;
  candidate: BenchmarkSide | null;
}

function isSide(v: unknown): v is BenchmarkSide {
  const s = v as BenchmarkSide | null;
  return !!s && typeof s === "object" && typeof s.reviewId === "string" && typeof s.promptVersion === "string";
}

export function readDraft(kv: KeyValueStore): Draft {
  try {
    const raw = JSON.parse(kv.getItem(BENCHMARK_DRAFT_KEY) ?? "null") as Partial<Draft> | null;
    return {
      baseline: isSide(raw?.baseline) ? raw.baseline : null,
      candidate: isSide(raw?.candidate) ? raw.candidate : null,
    };
  } catch {
    return { baseline: null, candidate: null };
  }
}

export function sideOf(r: StoredReview): BenchmarkSide {
  return {
    reviewId: r.id,
    captureId: r.captureId ?? null,
    agent: r.agent ?? null,
    sessionPath: r.sessionPath ?? null,
    promptVersion: r.promptVersion,
    modelVersion: typeof r.modelVersion === "number" ? r.modelVersion : null,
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

const dimensionsOf = (...reviews: (StoredReview | null)[]) => {
  const out: string[] = [];
  for (const r of reviews)
    for (const s of r?.segmentDetails ?? [])
      for (const a of s.assessments) if (!out.includes(a.dimension)) out.push(a.dimension);
  return out;
};

export function BenchmarkScreen(props: {
  kv: KeyValueStore;
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  onBack: () => void;
}) {
  const { kv } = props;
  const api: TypedCall = useMemo(() => typedCall(props.call), [props.call]);
  // The three benchmark commands go to the backend around the gate.
  const bench: TypedBenchmarkCall = useMemo(() => typedBenchmarkCall(makeGate(invoke).callBenchmark), []);
  const [draft, setDraftState] = useState<Draft>(() => readDraft(kv));
  const [reviews, setReviews] = useState<StoredReview[]>([]);
  const [reviewsDone, setReviewsDone] = useState(false);
  const [records, setRecords] = useState<BenchmarkRecord[]>([]);
  const [recordsDone, setRecordsDone] = useState(false);
  const [loading, setLoading] = useState(0);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [chosen, setChosen] = useState<BenchmarkRecord | null>(null);
  const [manual, setManual] = useState<BenchmarkReview | null>(null);
  const [sides, setSides] = useState<[StoredReview | null, StoredReview | null]>([null, null]);
  const [manualMessage, setManualMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const setDraft = (d: Draft) => {
    setDraftState(d);
    writeJson(kv, BENCHMARK_DRAFT_KEY, d);
  };

  const track = async (work: () => Promise<void>) => {
    setLoading((n) => n + 1);
    try {
      await work();
    } finally {
      if (alive.current) setLoading((n) => n - 1);
    }
  };

  const loadReviews = (reset: boolean) =>
    track(async () => {
      try {
        const page = await api("review_history", { offset: reset ? 0 : reviews.length, limit: PAGE });
        if (!alive.current) return;
        setReviews((r) => (reset ? page : [...r, ...page]));
        setReviewsDone(page.length < PAGE);
      } catch (e) {
        if (alive.current) setMessage({ ok: false, text: TEXT.failed + errorText(e) });
      }
    });

  const loadRecords = (reset: boolean) =>
    track(async () => {
      try {
        const page = await bench("benchmark_history", { offset: reset ? 0 : records.length, limit: PAGE });
        if (!alive.current) return;
        const list = Array.isArray(page) ? page : [];
        setRecords((r) => (reset ? list : [...r, ...list]));
        setRecordsDone(list.length < PAGE);
      } catch (e) {
        if (alive.current) setMessage({ ok: false, text: TEXT.failed + errorText(e) });
      }
    });

  useEffect(() => {
    void loadReviews(true);
    void loadRecords(true);
  }, []);

  const save = async () => {
    if (!draft.baseline || !draft.candidate) return;
    setSaving(true);
    setMessage(null);
    try {
      await bench("save_benchmark_comparison", {
        comparison: {
          id: newRequestId(),
          baseline: draft.baseline,
          candidate: draft.candidate,
          modelVersion: draft.candidate.modelVersion,
          promptVersion: draft.candidate.promptVersion,
          metricsVersion: 1,
        },
      });
      if (!alive.current) return;
      setDraft({ baseline: null, candidate: null });
      setMessage({ ok: true, text: TEXT.saved });
      void loadRecords(true);
    } catch (e) {
      if (alive.current) setMessage({ ok: false, text: TEXT.failed + errorText(e) });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const choose = async (rec: BenchmarkRecord) => {
    setChosen(rec);
    setManual(null);
    setManualMessage(null);
    setSides([null, null]);
    try {
      const r = normalReview(await bench("benchmark_review", { id: rec.id }));
      if (alive.current) setManual(r);
    } catch {
      if (alive.current) setManualMessage({ ok: false, text: TEXT.readFailed });
      return;
    }
    // The two reviews give the dimensions and segments to judge.
    const c = rec.comparison;
    const detail = (id: string | undefined) =>
      id ? api("review_detail", { id }).catch(() => null) : Promise.resolve(null);
    const both = await Promise.all([detail(c?.baseline?.reviewId), detail(c?.candidate?.reviewId)]);
    if (alive.current) setSides(both);
  };

  const saveManual = async () => {
    if (!chosen || !manual) return;
    setManualMessage(null);
    try {
      const r = normalReview(await bench("benchmark_review", { id: chosen.id, review: manual }));
      if (!alive.current) return;
      setManual(r);
      setManualMessage({ ok: true, text: TEXT.reviewSaved });
    } catch {
      if (alive.current) setManualMessage({ ok: false, text: TEXT.notSaved });
    }
  };

  const dimensions = dimensionsOf(sides[0], sides[1]);
  const verdictOf = (d: string): Verdict | "" => manual?.judgments.find((j) => j.dimension === d)?.verdict ?? "";
  const setVerdict = (d: string, v: Verdict | "") => {
    if (!manual) return;
    const rest = manual.judgments.filter((j) => j.dimension !== d);
    setManual({ ...manual, judgments: v ? [...rest, { dimension: d, verdict: v }] : rest });
  };
  const pairCount = Math.min(sides[0]?.segmentDetails?.length ?? 0, sides[1]?.segmentDetails?.length ?? 0);
  const paired = (n: number) => manual?.taskPairs.find((p) => p.baseline === n && p.candidate === n)?.sameTask ?? false;
  const setPaired = (n: number, same: boolean) => {
    if (!manual) return;
    const rest = manual.taskPairs.filter((p) => !(p.baseline === n && p.candidate === n));
    setManual({ ...manual, taskPairs: [...rest, { baseline: n, candidate: n, sameTask: same }] });
  };

  const sideLabel = (s: BenchmarkSide | null | undefined) =>
    s ? `${s.sessionPath ? fileName(s.sessionPath) : s.reviewId} · ${s.promptVersion}` : TEXT.unset;

  return (
    <section class="bench" lang="zh-CN" aria-busy={loading > 0 || saving}>
      <header class="screen-head">
        <button class="icon" title={TEXT.back} aria-label={TEXT.back} onClick={props.onBack}>
          <Icon name="back" />
        </button>
        <Icon name="benchmark" />
        <h2>{TEXT.title}</h2>
        {loading > 0 && <span class="spinner" aria-hidden="true" />}
      </header>
      {message && (
        <div class={message.ok ? "review-notice" : "error-line"} role={message.ok ? "status" : "alert"}>
          {message.text}
        </div>
      )}
      <div class="bench-body">
        <div class="bench-list">
          <h3>{TEXT.prepare}</h3>
          <dl class="bench-draft">
            <dt>{TEXT.baseline}</dt>
            <dd class="bench-baseline">{sideLabel(draft.baseline)}</dd>
            <dt>{TEXT.candidate}</dt>
            <dd class="bench-candidate">{sideLabel(draft.candidate)}</dd>
          </dl>
          <button
            class="primary bench-save"
            onClick={() => void save()}
            disabled={saving || !draft.baseline || !draft.candidate}
          >
            {saving ? TEXT.saving : TEXT.save}
          </button>
          <h4>{TEXT.reviews}</h4>
          {reviews.length === 0 && loading === 0 && <p class="muted small">{TEXT.noReviews}</p>}
          <ul class="bench-reviews">
            {reviews.map((r) => (
              <li key={r.id} class="bench-review">
                <div class="report-title">{r.sessionPath ? fileName(r.sessionPath) : r.id}</div>
                <div class="report-meta">
                  {r.createdAt && <span>{formatTime(r.createdAt)}</span>}
                  <span>{TEXT.segments(r.segmentDetails?.length ?? 0)}</span>
                </div>
                <div class="detail-actions">
                  <button class="bench-as-baseline" onClick={() => setDraft({ ...draft, baseline: sideOf(r) })}>
                    {TEXT.asBaseline}
                  </button>
                  <button class="bench-as-candidate" onClick={() => setDraft({ ...draft, candidate: sideOf(r) })}>
                    {TEXT.asCandidate}
                  </button>
                </div>
              </li>
            ))}
          </ul>
          {!reviewsDone && reviews.length > 0 && (
            <div class="list-foot">
              <button onClick={() => void loadReviews(false)}>{TEXT.more}</button>
            </div>
          )}
          <h4>{TEXT.history}</h4>
          {records.length === 0 && loading === 0 && <p class="muted small">{TEXT.noHistory}</p>}
          <ul>
            {records.map((rec) => (
              <li key={rec.id} class={"bench-row" + (chosen?.id === rec.id ? " on" : "")}>
                <button onClick={() => void choose(rec)} aria-pressed={chosen?.id === rec.id}>
                  <span class="report-title">
                    {sideLabel(rec.comparison?.baseline)} → {sideLabel(rec.comparison?.candidate)}
                  </span>
                  <span class="report-meta">{rec.createdAt ? formatTime(rec.createdAt) : rec.id}</span>
                </button>
              </li>
            ))}
          </ul>
          {!recordsDone && records.length > 0 && (
            <div class="list-foot">
              <button class="bench-more" onClick={() => void loadRecords(false)}>
                {TEXT.more}
              </button>
            </div>
          )}
        </div>
        <div class="bench-detail">
          {!chosen ? (
            <p class="empty">{TEXT.choose}</p>
          ) : (
            <>
              <h3>{TEXT.manual}</h3>
              <div class="muted small">
                {TEXT.baseline}：{sideLabel(chosen.comparison?.baseline)}
                <br />
                {TEXT.candidate}：{sideLabel(chosen.comparison?.candidate)}
              </div>
              {manualMessage && (
                <div
                  class={manualMessage.ok ? "review-notice" : "error-line"}
                  role={manualMessage.ok ? "status" : "alert"}
                >
                  {manualMessage.text}
                </div>
              )}
              {manual && (
                <div class="model-form bench-manual">
                  <label>
                    {TEXT.comparability}
                    <select
                      name="comparability"
                      value={manual.comparability}
                      onChange={(e) => setManual({ ...manual, comparability: (e.target as HTMLSelectElement).value })}
                    >
                      {COMPARABILITY.map(([v, label]) => (
                        <option key={v} value={v}>
                          {label}
                        </option>
                      ))}
                    </select>
                  </label>
                  <h4>{TEXT.judgments}</h4>
                  {dimensions.length === 0 && <p class="muted">{TEXT.noDimensions}</p>}
                  {dimensions.map((d) => {
                    const rating = (r: StoredReview | null) =>
                      r?.segmentDetails?.flatMap((s) => s.assessments).find((a) => a.dimension === d)?.rating;
                    const b = rating(sides[0]);
                    const c = rating(sides[1]);
                    return (
                      <label key={d} class="bench-judgment">
                        <span>
                          {d} {b && <Rating rating={b} />} {c && <Rating rating={c} />}
                        </span>
                        <select
                          value={verdictOf(d)}
                          onChange={(e) => setVerdict(d, (e.target as HTMLSelectElement).value as Verdict | "")}
                        >
                          <option value="">{TEXT.unset}</option>
                          {VERDICTS.map(([v, label]) => (
                            <option key={v} value={v}>
                              {label}
                            </option>
                          ))}
                        </select>
                      </label>
                    );
                  })}
                  {pairCount > 0 && <h4>{TEXT.taskPairs}</h4>}
                  {Array.from({ length: pairCount }, (_, i) => i + 1).map((n) => (
                    <label key={n} class="check">
                      <input
                        type="checkbox"
                        checked={paired(n)}
                        onChange={(e) => setPaired(n, (e.target as HTMLInputElement).checked)}
                      />
                      {TEXT.segmentPair(n, n)} · {TEXT.sameTask}
                    </label>
                  ))}
                  <div class="model-actions">
                    <button class="primary bench-review-save" onClick={() => void saveManual()}>
                      {TEXT.saveReview}
                    </button>
                  </div>
                </div>
              )}
            </>
          )}
        </div>
      </div>
    </section>
  );
}
