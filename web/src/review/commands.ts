import type { Agent, CommandRoutes } from "../api";
import type { Digest } from "../model";
import type {
  BackgroundItem,
  ExecutionSnapshot,
  HistoryScope,
  ModelConfig,
  ModelDraft,
  ReviewProgress,
  ReviewReceipt,
  ReviewSessionMetadata,
  SelectionPreview,
  ServicePreview,
  StoredReview,
} from "./types";

type Selection = {
  agent: Agent;
  path: string;
  watchDigest: Digest;
  selectedIndices: number[];
  contextIndices: number[];
};

/** The review panel's commands: the material of a selection, the review run
 * and its history, and the model the evidence service uses. */
export interface ReviewCommands {
  review_selection_preview: {
    args: Selection & { turnStarts: number[]; includeStatistics?: boolean; includeBackground?: boolean };
    result: SelectionPreview;
  };
  capture_review_evidence: {
    args: Selection & { turnStarts?: number[]; historyScope?: HistoryScope; executionSnapshot?: ExecutionSnapshot };
    result: ReviewReceipt;
  };
  review_preview: { args: { captureId: string }; result: ServicePreview };
  review_progress: { args: { requestId: string }; result: ReviewProgress };
  review_start: {
    args: {
      captureId: string;
      modelVersion: number;
      promptVersion: string;
      requestId: string;
      onAssessment?: unknown;
      resume?: boolean;
      question?: string | null;
    };
    result: StoredReview;
  };
  review_cancel: { args: { requestId: string }; result: null };
  review_history: {
    args: { agent?: Agent | null; sessionPath?: string | null; offset?: number; limit?: number };
    result: StoredReview[];
  };
  review_history_metadata: { args: { agent: Agent; paths: string[] }; result: ReviewSessionMetadata[] };
  review_detail: { args: { id: string }; result: StoredReview };
  review_background: {
    args: { captureId: string; segment?: number | null; totalSegments?: number | null };
    result: BackgroundItem[];
  };
  get_review_model_config: { args: Record<string, never>; result: ModelConfig };
  save_review_model_config: { args: { input: ModelDraft }; result: ModelConfig };
  test_review_model_connection: { args: { input: ModelDraft }; result: { ok: boolean } };
}

export const REVIEW_ROUTES = {
  review_selection_preview: "gate",
  capture_review_evidence: "gate",
  review_preview: "gate",
  review_progress: "gate",
  review_start: "gate",
  review_cancel: "gate",
  review_history: "gate",
  review_history_metadata: "gate",
  review_detail: "gate",
  review_background: "gate",
  get_review_model_config: "gate",
  save_review_model_config: "gate",
  test_review_model_connection: "gate",
} as const satisfies CommandRoutes<ReviewCommands>;
