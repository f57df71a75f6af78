import { language, t, tn, type TextKey } from "../i18n";
import type { SegmentReview } from "./types";

// Assessments come from a model: every part of them is shown as text.

const RATINGS = new Set(["pass", "concern", "unknown"]);

export function formatTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const lang = language();
  return d.toLocaleString(lang === "en" ? undefined : lang === "zh" ? "zh-CN" : lang, {
    dateStyle: "medium",
    timeStyle: "short",
  });
}

export function Rating(props: { rating: string }) {
  const known = RATINGS.has(props.rating);
  return (
    <span class={"rating rating-" + (known ? props.rating : "other")}>
      {known ? t(`review.rating.${props.rating}` as TextKey) : props.rating}
    </span>
  );
}

export function Assessments(props: { segments: readonly SegmentReview[] }) {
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
                  <Rating rating={a.rating} />
                  <span class="dimension">{a.dimension}</span>
                  {a.evidenceIds.length > 0 && (
                    <span class="muted small">{tn("review.evidence", a.evidenceIds.length)}</span>
                  )}
                </div>
                <p class="comment">{a.comment}</p>
              </li>
            ))}
          </ul>
        </li>
      ))}
    </ol>
  );
}
