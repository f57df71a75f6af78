import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { typedBenchmarkCall, typedCall, type TypedBenchmarkCall, type TypedCall } from "../api";
import { invoke } from "../bridge";
import { makeGate } from "../gate";
import { t } from "../i18n";
import type { KeyValueStore } from "../prefs";
import { formatTime, Rating } from "../review/Assessments";
import { fileName, newRequestId } from "../review/logic";
import { dimensionLabel, PAGE_TEXTS } from "../review/messages";
import type { BenchmarkRecord, BenchmarkReview, BenchmarkSide, StoredReview, Verdict } from "../review/types";
import { Icon } from "../ui/icons";
import { unsaved, useKept, type Work } from "../app/unsaved";
import {
  comparisonOf,
  emptyDraft,
  manualChanged,
  normalReview,
  readDraft,
  SIDES,
  writeDraft,
  type Draft,
  type ManualReview,
  type SideDraft,
  type SideName,
} from "./draft";
import { SidePrep } from "./SidePrep";
import { COMPARABILITY, comparabilityLabel, failure, TEXT } from "./texts";
import "../review/review.css";
import "./benchmark.css";

const VERDICTS: Verdict[] = ["baseline", "same", "candidate"];

const PAGE = 20;

/** How a side is named in lists: its session and rounds, or its review. The
 * prompt version is the service's internal id, not a name for people. */
export function sideLabel(s: BenchmarkSide | null | undefined): string {
  if (!s) return TEXT.unset;
  return s.scope
    ? `${s.scope.title} · ${TEXT.rounds(s.scope.firstRound, s.scope.lastRound)}`
    : s.sessionPath
      ? fileName(s.sessionPath)
      : s.reviewId;
}

/** Where a comparison's manual review is kept while the page runs. */
const manualKey = (id: string) => "benchmark:manual:" + id;

/** A manual review changed and not saved is the user's work, named by its comparison. */
function manualWork(rec: BenchmarkRecord | null) {
  return (m: ManualReview | null): Work | null =>
    rec && m && manualChanged(m)
      ? {
          label: () =>
            t("unsaved.work.benchmarkReview", {
              comparison: `${sideLabel(rec.comparison?.baseline)} → ${sideLabel(rec.comparison?.candidate)}`,
            }),
          keeping: "kept",
          screen: "benchmark",
        }
      : null;
}

/** Whether the comparison's manual review holds changes not saved. */
function changedManual(id: string): boolean {
  const m = unsaved.read<ManualReview | null>(manualKey(id));
  return !!m && manualChanged(m);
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
  const [records, setRecords] = useState<BenchmarkRecord[]>([]);
  const [recordsDone, setRecordsDone] = useState(false);
  const [loading, setLoading] = useState(0);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  // The comparison shown and the manual reviews being changed are kept while the page
  // runs: another screen or another comparison and back finds them as they were.
  const [chosen, setChosen] = useKept<BenchmarkRecord | null>("benchmark:chosen", () => null);
  const [held, setHeld] = useKept<ManualReview | null>(manualKey(chosen?.id ?? ""), () => null, manualWork(chosen));
  const manual = held?.edit ?? null;
  const setManual = (edit: BenchmarkReview) => setHeld((m) => (m ? { ...m, edit } : m));
  const [sides, setSides] = useState<[StoredReview | null, StoredReview | null]>([null, null]);
  const [manualMessage, setManualMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  // The comparison last chosen: answers for an earlier one are not shown with it.
  const latest = useRef(chosen?.id ?? null);

  const setDraft = (d: Draft) => {
    setDraftState(d);
    writeDraft(kv, d);
  };
  // Sides change from answers that arrive later: each change applies to the
  // draft as it is then, and is kept at once.
  const updateSide = (name: SideName, update: (side: SideDraft) => SideDraft) =>
    setDraftState((d) => {
      const side = update(d[name]);
      if (side === d[name]) return d;
      const next = { ...d, [name]: side };
      writeDraft(kv, next);
      return next;
    });

  const track = async (work: () => Promise<void>) => {
    setLoading((n) => n + 1);
    try {
      await work();
    } finally {
      if (alive.current) setLoading((n) => n - 1);
    }
  };

  const loadRecords = (reset: boolean) =>
    track(async () => {
      try {
        const page = await bench("benchmark_history", { offset: reset ? 0 : records.length, limit: PAGE });
        if (!alive.current) return;
        const list = Array.isArray(page) ? page : [];
        setRecords((r) => (reset ? list : [...r, ...list]));
        setRecordsDone(list.length < PAGE);
      } catch (e) {
        if (alive.current) setMessage({ ok: false, text: failure(e) });
      }
    });

  useEffect(() => {
    void loadRecords(true);
    if (chosen) void choose(chosen);
  }, []);

  const comparison = comparisonOf(draft, "");
  const save = async () => {
    const c = comparisonOf(draft, newRequestId());
    if (!c) return;
    setSaving(true);
    setMessage(null);
    try {
      await bench("save_benchmark_comparison", { comparison: c });
      if (!alive.current) return;
      setDraft(emptyDraft());
      setMessage({ ok: true, text: TEXT.saved });
      void loadRecords(true);
    } catch (e) {
      if (alive.current) setMessage({ ok: false, text: failure(e) });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const choose = async (rec: BenchmarkRecord) => {
    latest.current = rec.id;
    setChosen(rec);
    setManualMessage(null);
    setSides([null, null]);
    const key = manualKey(rec.id);
    const kept = unsaved.read<ManualReview | null>(key);
    // Changes not saved stay as the user left them; only a review without any is read
    // again from the service.
    if (!kept || !manualChanged(kept)) {
      unsaved.write(key, null, manualWork(rec));
      try {
        const r = normalReview(await bench("benchmark_review", { id: rec.id }));
        unsaved.write(key, { saved: r, edit: r }, manualWork(rec));
      } catch {
        if (alive.current && latest.current === rec.id) setManualMessage({ ok: false, text: TEXT.readFailed });
        return;
      }
    }
    // The two reviews give the dimensions and segments to judge.
    const c = rec.comparison;
    const detail = (id: string | undefined) =>
      id ? api("review_detail", { id }).catch(() => null) : Promise.resolve(null);
    const both = await Promise.all([detail(c?.baseline?.reviewId), detail(c?.candidate?.reviewId)]);
    if (alive.current && latest.current === rec.id) setSides(both);
  };

  const saveManual = async () => {
    if (!chosen || !held) return;
    const key = manualKey(chosen.id);
    const sent = held.edit;
    setManualMessage(null);
    try {
      const r = normalReview(await bench("benchmark_review", { id: chosen.id, review: sent }));
      // A change made while the save ran stays the user's, still to be saved.
      const now = unsaved.read<ManualReview | null>(key);
      unsaved.write(key, { saved: r, edit: now && now.edit !== sent ? now.edit : r }, manualWork(chosen));
      if (alive.current) setManualMessage({ ok: true, text: TEXT.reviewSaved });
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

  return (
    <section class="bench" aria-busy={loading > 0 || saving}>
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
      <div class="bench-main">
        <section class="bench-prepare">
          <h3>{TEXT.prepare}</h3>
          <div class="bench-sides">
            {SIDES.map((n) => (
              <SidePrep key={n} name={n} side={draft[n]} api={api} kv={kv} onChange={(u) => updateSide(n, u)} />
            ))}
          </div>
          <div class="bench-savebar">
            <dl class="bench-draft">
              <dt>{TEXT.baseline}</dt>
              <dd class="bench-baseline">{sideLabel(draft.baseline.review)}</dd>
              <dt>{TEXT.candidate}</dt>
              <dd class="bench-candidate">{sideLabel(draft.candidate.review)}</dd>
            </dl>
            {!comparison && <span class="muted small">{TEXT.needBoth}</span>}
            <button class="primary bench-save" onClick={() => void save()} disabled={saving || !comparison}>
              {saving ? <span class="spinner" aria-hidden="true" /> : <Icon name="check" />}
              {saving ? TEXT.saving : TEXT.save}
            </button>
          </div>
        </section>
        <div class="bench-body">
          <div class="bench-list">
            <h3>{TEXT.history}</h3>
            {records.length === 0 && loading === 0 && <p class="muted small">{TEXT.noHistory}</p>}
            <ul>
              {records.map((rec) => (
                <li key={rec.id} class={"bench-row" + (chosen?.id === rec.id ? " on" : "")}>
                  <button onClick={() => void choose(rec)} aria-pressed={chosen?.id === rec.id}>
                    <span class="report-title">
                      {sideLabel(rec.comparison?.baseline)} → {sideLabel(rec.comparison?.candidate)}
                    </span>
                    <span class="report-meta">
                      {rec.createdAt ? formatTime(rec.createdAt, PAGE_TEXTS) : rec.id}
                      {changedManual(rec.id) && (
                        <span class="unsaved-dot" title={t("unsaved.mark")} aria-label={t("unsaved.mark")} role="img">
                          ●
                        </span>
                      )}
                    </span>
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
                  {t("bench.sideIs", { side: TEXT.baseline, label: sideLabel(chosen.comparison?.baseline) })}
                  <br />
                  {t("bench.sideIs", { side: TEXT.candidate, label: sideLabel(chosen.comparison?.candidate) })}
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
                        {COMPARABILITY.map((v) => (
                          <option key={v} value={v}>
                            {comparabilityLabel(v)}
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
                            <span title={d}>{dimensionLabel(d)}</span>
                            {(
                              [
                                ["baseline", TEXT.baseline, b],
                                ["candidate", TEXT.candidate, c],
                              ] as const
                            ).map(
                              ([side, label, r]) =>
                                r && (
                                  <span key={side} class="bench-side-rating" data-side={side}>
                                    <span class="bench-side-label">{label}</span>
                                    <Rating rating={r} texts={PAGE_TEXTS} />
                                  </span>
                                ),
                            )}
                          </span>
                          <select
                            value={verdictOf(d)}
                            onChange={(e) => setVerdict(d, (e.target as HTMLSelectElement).value as Verdict | "")}
                          >
                            <option value="">{TEXT.unset}</option>
                            {VERDICTS.map((v) => (
                              <option key={v} value={v}>
                                {t(`bench.verdict.${v}`)}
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
      </div>
    </section>
  );
}
