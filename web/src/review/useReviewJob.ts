import { useEffect, useMemo, useState } from "preact/hooks";
import { ReviewJobController, type ReviewJobOptions } from "./job_controller";

export { readJsonKey, removeKey, type Phase, type ReviewJobOptions, type ReviewSubject } from "./job_controller";

// A screen's hold on one review job: the controller (job_controller.ts) made
// once, given the options of every render, and redrawn when its state changes.

export function useReviewJob(o: ReviewJobOptions) {
  const controller = useMemo(() => new ReviewJobController(o), []);
  controller.update(o);
  const [, redraw] = useState(0);
  useEffect(() => {
    const off = controller.subscribe(() => redraw((n) => n + 1));
    return () => {
      off();
      controller.dispose();
    };
  }, [controller]);
  const view = controller.current;
  const s = controller.state;
  useEffect(() => controller.refreshIfWanted(), [view.currentKey, o.subject.loading, s.refreshTick]);

  const phase = s.phase;
  const stageKey =
    phase === "previewing"
      ? "review.previewing"
      : phase === "capturing"
        ? "review.capturing"
        : phase === "checking"
          ? "review.checking"
          : null;

  return {
    rounds: view.all,
    lo: view.lo,
    hi: view.hi,
    selection: view.selection,
    phase,
    busy: phase !== "idle",
    running: phase === "running" || phase === "cancelling",
    stageText: stageKey ? view.text(stageKey) : null,
    preview: s.preview,
    previewCurrent: controller.previewCurrent,
    config: s.config,
    configError: s.configError,
    background: s.background,
    progress: s.progress,
    result: s.result,
    error: s.error,
    notice: s.notice,
    pending: s.pending,
    runPreview: controller.runPreview,
    showBackground: controller.showBackground,
    start: controller.start,
    cancel: controller.cancel,
    resume: controller.resume,
    forget: controller.forget,
    adopt: controller.adopt,
    reset: controller.reset,
    showReview: controller.showReview,
    fail: controller.fail,
  };
}

export type ReviewJob = ReturnType<typeof useReviewJob>;
