// The benchmark screen's own texts, in the page's language. Texts it shares
// with the review panel come from the panel's entries of the same table.

import { backendText } from "../i18n/backend";
import { errorText } from "../gate";
import { reviewErrorCode } from "../review/logic";
import { failureText } from "../review/messages";
import type { SegmentDetails } from "../review/types";
import { locale, t, tn } from "../i18n";

export const TEXT = {
  get title() {
    return t("bench.title");
  },
  get back() {
    return t("bench.back");
  },
  get prepare() {
    return t("bench.prepare");
  },
  get baseline() {
    return t("bench.baseline");
  },
  get candidate() {
    return t("bench.candidate");
  },
  get agent() {
    return t("bench.agent");
  },
  get project() {
    return t("bench.project");
  },
  get chooseProject() {
    return t("bench.chooseProject");
  },
  get session() {
    return t("bench.session");
  },
  get chooseSession() {
    return t("bench.chooseSession");
  },
  get moreSessions() {
    return t("bench.moreSessions");
  },
  sessionCount: (n: number) => tn("bench.sessionCount", n),
  get reading() {
    return t("bench.reading");
  },
  get reread() {
    return t("bench.reread");
  },
  get notChosen() {
    return t("bench.notChosen");
  },
  get ready() {
    return t("bench.ready");
  },
  get notReady() {
    return t("bench.notReady");
  },
  get runningBadge() {
    return t("bench.running");
  },
  get sideReview() {
    return t("bench.sideReview");
  },
  get assessments() {
    return t("bench.assessments");
  },
  get unset() {
    return t("bench.unset");
  },
  get save() {
    return t("bench.save");
  },
  get saving() {
    return t("bench.saving");
  },
  get saved() {
    return t("bench.saved");
  },
  get needBoth() {
    return t("bench.needBoth");
  },
  get history() {
    return t("bench.history");
  },
  get noHistory() {
    return t("bench.noHistory");
  },
  get more() {
    return t("bench.more");
  },
  get loading() {
    return t("bench.loading");
  },
  get choose() {
    return t("bench.choose");
  },
  get manual() {
    return t("bench.manual");
  },
  get comparability() {
    return t("bench.comparability");
  },
  get judgments() {
    return t("bench.judgments");
  },
  get taskPairs() {
    return t("bench.taskPairs");
  },
  get sameTask() {
    return t("bench.sameTask");
  },
  get saveReview() {
    return t("bench.saveReview");
  },
  get reviewSaved() {
    return t("bench.reviewSaved");
  },
  get readFailed() {
    return t("bench.readFailed");
  },
  get notSaved() {
    return t("bench.notSaved");
  },
  rounds: (a: number, b: number) => (a === b ? t("bench.round", { a }) : t("bench.roundRange", { a, b })),
  segments: (n: number) => tn("bench.segments", n),
  segmentPair: (a: number, b: number) => t("bench.segmentPair", { a, b }),
  get noDimensions() {
    return t("bench.noDimensions");
  },
  // Segment details of a preview.
  get details() {
    return t("bench.details");
  },
  calls: (n: number) => tn("bench.calls", n),
  tokens: (n: number) => tn("bench.tokens", n),
  cacheHit: (f: number) => t("bench.cacheHit", { p: (f * 100).toFixed(0) }),
  cost: (usd: number) => t("bench.cost", { usd: usd.toFixed(usd < 0.01 ? 4 : 2) }),
  get noCalls() {
    return t("bench.noCalls");
  },
};

/** What a failed call shows: a review or evidence code as the review panel
 * words it, anything else (a listing's message) after "Failed:". */
export function failure(e: unknown): string {
  const text = errorText(e);
  if (reviewErrorCode(text) !== null) return failureText(e) ?? t("review.error.generic");
  return t("bench.failed", { reason: backendText(text) });
}

export const COMPARABILITY = ["comparable", "partial", "not_comparable", "unknown"] as const;
export const comparabilityLabel = (v: (typeof COMPARABILITY)[number]) => t(`bench.comparability.${v}`);

/** The facts of one previewed segment, in the order they are shown: calls,
 * tokens, cache hits and cost where the agent reported them, then its three
 * most used tools. */
export function segmentFacts(d: SegmentDetails): string[] {
  const s = d.statistics ?? {};
  const out = [typeof s.modelCalls === "number" ? TEXT.calls(s.modelCalls) : TEXT.noCalls];
  if (typeof s.totalTokens === "number") out.push(TEXT.tokens(s.totalTokens));
  if (typeof s.cacheHit === "number") out.push(TEXT.cacheHit(s.cacheHit));
  if (typeof s.estimatedCost === "number") out.push(TEXT.cost(s.estimatedCost));
  const tools = (s.tools ?? []).slice(0, 3).map((x) => `${x.name} × ${x.count.toLocaleString(locale() ?? "en")}`);
  if (tools.length > 0) out.push(tools.join(t("bench.listSeparator")));
  return out;
}
