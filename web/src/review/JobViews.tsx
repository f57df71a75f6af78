import type { ComponentChildren } from "preact";
import { Icon } from "../ui/icons";
import { Assessments, formatTime } from "./Assessments";
import { modelConfigured, type Round } from "./logic";
import { PAGE_TEXTS, type TextSet } from "./messages";
import { RoundSelect } from "./RoundSelect";
import type { StoredReview } from "./types";
import type { ReviewJob } from "./useReviewJob";

// How a review job shows itself, wherever it runs: the span of rounds, the
// stage it is in, its preview, its progress and its result. The texts come
// from the screen (the page's language, or fixed Chinese on the benchmark
// screen); everything a model wrote is shown as text.

/** The two ends of the span and the preview button. */
export function SpanPicker(props: {
  job: ReviewJob;
  names: [string, string];
  from: number;
  to: number;
  onFrom: (round: number) => void;
  onTo: (round: number) => void;
  texts?: TextSet;
}) {
  const { job } = props;
  const { t } = props.texts ?? PAGE_TEXTS;
  const option = (r: Round) => t("review.round", { n: r.number, prompt: r.prompt.slice(0, 60) });
  return (
    <div class="review-span">
      <RoundSelect
        label={t("review.from")}
        name={props.names[0]}
        rounds={job.rounds}
        value={props.from}
        disabled={job.running}
        option={option}
        onChange={props.onFrom}
      />
      <RoundSelect
        label={t("review.to")}
        name={props.names[1]}
        rounds={job.rounds}
        value={props.to}
        disabled={job.running}
        option={option}
        onChange={props.onTo}
      />
      <button class="review-preview" onClick={() => void job.runPreview()} disabled={job.busy}>
        <Icon name="search" />
        {t("review.preview")}
      </button>
    </div>
  );
}

/** A job left unfinished, the stage of a running step, and what went wrong. */
export function JobStatus(props: { job: ReviewJob; texts?: TextSet }) {
  const { job } = props;
  const { t } = props.texts ?? PAGE_TEXTS;
  return (
    <>
      {job.pending && !job.running && (
        <div class="review-pending" role="status">
          <Icon name="warning" />
          <span>{t("review.pending")}</span>
          <button onClick={job.resume} disabled={job.busy}>
            {t("review.resume")}
          </button>
          <button onClick={job.forget} disabled={job.busy}>
            {t("review.discard")}
          </button>
        </div>
      )}
      {job.stageText && (
        <div class="review-stage" role="status">
          <span class="spinner" aria-hidden="true" />
          {job.stageText}
        </div>
      )}
      {job.notice && (
        <div class="review-notice" role="status">
          {job.notice}
        </div>
      )}
      {job.error && (
        <div class="error-line" role="alert">
          {job.error}
        </div>
      )}
    </>
  );
}

/** The preview's counters, the model note, the opening background and the
 * start button; `children` go below the counters. */
export function PreviewSummary(props: { job: ReviewJob; texts?: TextSet; children?: ComponentChildren }) {
  const { job } = props;
  const { t, tn, locale } = props.texts ?? PAGE_TEXTS;
  const { preview, background, config, configError } = job;
  if (!preview) return null;
  return (
    <section class={"review-summary" + (job.previewCurrent ? "" : " stale")}>
      <div class="review-figures">
        <span class="figure segments" data-segments={preview.segmentCount}>
          {tn("review.tokens", preview.segmentCount, {
            tokens: preview.inputTokens.toLocaleString(locale() ?? "en"),
            limit: preview.materialLimit.toLocaleString(locale() ?? "en"),
          })}
        </span>
        {preview.omittedBlocks > 0 && <span class="figure">{tn("review.omitted", preview.omittedBlocks)}</span>}
      </div>
      {props.children}
      {configError ? (
        <p class="review-config error-text">{configError}</p>
      ) : (
        config &&
        !modelConfigured(config) && <p class="review-config muted">{t("report.error.REVIEW_MODEL_NOT_CONFIGURED")}</p>
      )}
      {background === null ? (
        <button class="link" onClick={() => void job.showBackground()} disabled={job.busy}>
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
      <button class="primary review-start" onClick={() => void job.start()} disabled={job.busy || !job.previewCurrent}>
        <Icon name="review" />
        {t("review.start")}
      </button>
    </section>
  );
}

/** A running review: segments done of all, the cancel button, and the
 * assessments so far. */
export function JobProgress(props: { job: ReviewJob; texts?: TextSet }) {
  const { job } = props;
  const texts = props.texts ?? PAGE_TEXTS;
  const { t } = texts;
  const { progress } = job;
  if (!job.running) return null;
  return (
    <section class="review-progress" role="status">
      <div class="progress-line">
        <span class="spinner" aria-hidden="true" />
        <span>
          {progress.total > 0
            ? t("review.running", { done: progress.completed, total: progress.total })
            : t("review.waiting")}
        </span>
        <button class="review-cancel" onClick={() => void job.cancel()} disabled={job.phase === "cancelling"}>
          <Icon name="close" />
          {job.phase === "cancelling" ? t("review.cancelling") : t("review.cancel")}
        </button>
      </div>
      <progress max={progress.total || 1} value={progress.completed} />
      {progress.segments.length > 0 && <Assessments segments={progress.segments} texts={texts} />}
    </section>
  );
}

/** Who assessed a finished review, and when. */
export function assessorLine(review: StoredReview, texts: TextSet = PAGE_TEXTS): string {
  const { t } = texts;
  const name = !review.assessor || review.assessor === "builtin" ? t("review.assessor.builtin") : review.assessor;
  return t("review.assessor", { name }) + (review.createdAt ? " · " + formatTime(review.createdAt, texts) : "");
}
