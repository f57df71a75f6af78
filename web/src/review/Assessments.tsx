import type { TextKey } from "../i18n";
import { formatDateTime } from "../i18n/dates";
import { assessmentComment, dimensionLabel, PAGE_TEXTS, type TextSet } from "./messages";
import type { SegmentReview } from "./types";

// Assessments come from a model: every part of them is shown as text.

const RATINGS = new Set(["pass", "concern", "unknown"]);

export function formatTime(iso: string, texts: TextSet = PAGE_TEXTS): string {
  return formatDateTime(iso, { locale: texts.locale() });
}

export function Rating(props: { rating: string; texts?: TextSet }) {
  const { t } = props.texts ?? PAGE_TEXTS;
  const known = RATINGS.has(props.rating);
  return (
    <span class={"rating rating-" + (known ? props.rating : "other")}>
      {known ? t(`review.rating.${props.rating}` as TextKey) : props.rating}
    </span>
  );
}

export function Assessments(props: { segments: readonly SegmentReview[]; texts?: TextSet }) {
  const texts = props.texts ?? PAGE_TEXTS;
  const { t, tn } = texts;
  return (
    <ol class="assessments">
      {props.segments.map((s) => (
        <li key={s.number} class="segment">
          <div class="segment-head">
            {t("review.segment", { n: s.number, first: s.firstMessage + 1, last: s.lastMessage + 1 })}
          </div>
          <ul>
            {s.assessments.map((a, i) => (
              <li key={i} class="assessment">
                <div class="assessment-head">
                  <Rating rating={a.rating} texts={texts} />
                  <span class="dimension" title={a.dimension}>
                    {dimensionLabel(a.dimension, t)}
                  </span>
                  {a.evidenceIds.length > 0 && (
                    <span class="muted small">{tn("review.evidence", a.evidenceIds.length)}</span>
                  )}
                </div>
                <p class="comment">{assessmentComment(a.dimension, a.comment, texts)}</p>
              </li>
            ))}
          </ul>
        </li>
      ))}
    </ol>
  );
}
