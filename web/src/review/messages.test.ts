import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { failureText } from "./messages";

// Every code the review, benchmark and evidence commands can answer with (the service's
// codes that pass the backend's filter, and the backend's own).
const CODES = [
  "REVIEW_RUNTIME_UNAVAILABLE",
  "REVIEW_RUNTIME_PORT_IN_USE",
  "REVIEW_TOO_LARGE",
  "REVIEW_SERVICE_UPGRADE_REQUIRED",
  "REVIEW_INVALID_SELECTION",
  "REVIEW_IMPORT_FAILED",
  "EVIDENCE_STORAGE_ERROR",
  "BENCHMARK_CONFLICT",
  "BENCHMARK_NOT_FOUND",
  "BENCHMARK_INVALID_SELECTION",
  "REVIEW_NOT_FOUND",
  "REVIEW_CANCELLED",
  "REVIEW_NO_EVIDENCE",
  "REVIEW_IN_PROGRESS",
  "REVIEW_INTERRUPTED",
  "REVIEW_INVALID_PLAN",
  "REVIEW_PREVIEW_STALE",
  "REVIEW_PLATFORM_ERROR",
  "REVIEW_INVALID_OUTPUT",
  "REVIEW_WINDOW_EXCEEDED",
  "REVIEW_REQUEST_CONFLICT",
  "REVIEW_CAPTURE_NOT_FOUND",
  "REVIEW_SUMMARY_TOO_LARGE",
  "REVIEW_MODEL_TIMEOUT",
  "REVIEW_MODEL_NOT_FOUND",
  "REVIEW_MODEL_AUTH_FAILED",
  "REVIEW_MODEL_RATE_LIMITED",
  "REVIEW_MODEL_STORAGE_ERROR",
  "REVIEW_MODEL_SERVICE_ERROR",
  "REVIEW_MODEL_NOT_CONFIGURED",
  "REVIEW_MODEL_INVALID_CONFIG",
  "REVIEW_MODEL_QUOTA_EXCEEDED",
  "REVIEW_MODEL_PROVIDER_ERROR",
  "REVIEW_MODEL_INVALID_RESPONSE",
  "REVIEW_MODEL_REQUEST_REJECTED",
  "REVIEW_MODEL_CONNECTION_FAILED",
  "REVIEW_MODEL_UNSUPPORTED_PARAMETER",
  "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED",
];

describe("review failures", () => {
  afterEach(() => setLanguage("en"));

  it("says what failed in a sentence of the page's language, for every code", () => {
    for (const lang of ["en", "zh", "zh-TW", "ja"] as const) {
      setLanguage(lang);
      for (const code of CODES) {
        const text = failureText(new Error(code));
        expect(text, `${lang} ${code}`).not.toBeNull();
        expect(text, `${lang} ${code}`).not.toContain(code);
      }
    }
  });

  it("names the model's endpoint and points to the settings", () => {
    const e = new Error("REVIEW_MODEL_CONNECTION_FAILED");
    expect(failureText(e, undefined, " https://llm.example/v1 ")).toBe(
      "Could not connect to the review model (https://llm.example/v1). Check its endpoint address in Settings › Review model.",
    );
    expect(failureText(e)).toBe(
      "Could not connect to the review model. Check its endpoint address in Settings › Review model.",
    );
    setLanguage("ja");
    expect(failureText(e, undefined, "http://127.0.0.1:8080")).toBe(
      "レビューモデル（http://127.0.0.1:8080）に接続できませんでした。「設定 › レビューモデル」でエンドポイントのアドレスを確認してください。",
    );
  });

  it("keeps a code the page does not know beside its generic sentence, and a stale review refreshes", () => {
    expect(failureText(new Error("REVIEW_SOMETHING_NEW"))).toBe("The review failed. (REVIEW_SOMETHING_NEW)");
    expect(failureText(new Error("REVIEW_STALE"))).toBeNull();
  });
});
