import type { Row } from "../i18n/row";

// The reports screen. Each row is English, Simplified Chinese, Traditional
// Chinese and Japanese (in that order); the i18n module joins every screen's table.

export const REPORTS_TEXTS = {
  "report.error.REVIEW_MODEL_NOT_CONFIGURED": [
    "No review model is set up: reviews use the service's built-in assessor.",
    "尚未配置复核模型：复核将使用服务的内置评估器。",
    "尚未設定複核模型：複核將使用服務的內建評估器。",
    "レビューモデルが未設定です。サービス内蔵の評価器を使います。",
  ],
  "report.error.REVIEW_PREVIEW_STALE": [
    "The review model changed; the preview was refreshed. Start again.",
    "复核模型已变更，预览已刷新。请重新开始。",
    "複核模型已變更，預覽已重新整理。請重新開始。",
    "レビューモデルが変わったため、プレビューを更新しました。もう一度開始してください。",
  ],
  "report.error.REVIEW_INVALID_PLAN": [
    "The service planned this review differently from the preview.",
    "服务给出的复核计划与预览不一致。",
    "服務給出的複核計畫與預覽不一致。",
    "サービスのレビュー計画がプレビューと一致しません。",
  ],
  "report.error.REVIEW_SERVICE_UPGRADE_REQUIRED": [
    "The review service is too old for this review.",
    "复核服务版本过旧，无法进行此复核。",
    "複核服務版本過舊，無法進行此複核。",
    "レビューサービスが古いため、このレビューを実行できません。",
  ],
  "report.error.REVIEW_INVALID_SELECTION": [
    "These rounds cannot be reviewed.",
    "这些轮次无法复核。",
    "這些輪次無法複核。",
    "これらのラウンドはレビューできません。",
  ],
  "report.error.REVIEW_NO_EVIDENCE": [
    "The selected rounds hold nothing to review.",
    "所选轮次没有可复核的内容。",
    "所選輪次沒有可複核的內容。",
    "選択したラウンドにはレビューできる内容がありません。",
  ],
  "report.error.REVIEW_IMPORT_FAILED": [
    "The service did not accept the evidence.",
    "服务未接受证据。",
    "服務未接受證據。",
    "サービスが証拠を受け付けませんでした。",
  ],
  "report.error.REVIEW_CANCELLED": [
    "The review was cancelled.",
    "复核已取消。",
    "複核已取消。",
    "レビューは中止されました。",
  ],
  "report.error.REVIEW_NOT_FOUND": [
    "The review no longer exists.",
    "该复核已不存在。",
    "該複核已不存在。",
    "このレビューはもう存在しません。",
  ],
  "report.error.REVIEW_IN_PROGRESS": [
    "This review is still running.",
    "该复核仍在进行中。",
    "該複核仍在進行中。",
    "このレビューはまだ実行中です。",
  ],
  "report.error.REVIEW_CAPTURE_NOT_FOUND": [
    "The service no longer holds this evidence. Start a new review.",
    "服务已不再保存此证据。请重新开始复核。",
    "服務已不再保存此證據。請重新開始複核。",
    "サービスにこの証拠がありません。新しいレビューを開始してください。",
  ],
  "report.error.REVIEW_MODEL_INVALID_CONFIG": [
    "The model settings are not valid.",
    "模型设置无效。",
    "模型設定無效。",
    "モデル設定が正しくありません。",
  ],
  "report.error.REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED": [
    "The address changed: enter the key again, or remove it.",
    "地址已变更：请重新输入密钥，或将其移除。",
    "位址已變更：請重新輸入金鑰，或將其移除。",
    "アドレスが変わりました。キーを入力し直すか削除してください。",
  ],
  "report.error.REVIEW_MODEL_PROVIDER_ERROR": [
    "The model provider answered with an error.",
    "模型提供方返回了错误。",
    "模型提供者回傳了錯誤。",
    "モデル提供元がエラーを返しました。",
  ],
  "report.error.REVIEW_MODEL_SERVICE_ERROR": [
    "The model could not finish the review.",
    "模型未能完成复核。",
    "模型未能完成複核。",
    "モデルがレビューを完了できませんでした。",
  ],
  "report.error.REVIEW_INVALID_OUTPUT": [
    "The model's answer could not be read.",
    "无法读取模型的回答。",
    "無法讀取模型的回答。",
    "モデルの回答を読み取れませんでした。",
  ],
  "reports.title": ["Review reports", "复核报告", "複核報告", "レビューレポート"],
  "reports.empty": [
    "No reviews yet. Select rounds of a session and start a review.",
    "还没有复核。请在会话中选择轮次并开始复核。",
    "尚無複核。請在工作階段中選擇輪次並開始複核。",
    "レビューはまだありません。セッションのラウンドを選んでレビューを開始してください。",
  ],
  "reports.loading": ["Loading reviews…", "正在加载复核…", "正在載入複核…", "レビューを読み込み中…"],
  "reports.choose": [
    "Choose a review to read its assessments.",
    "选择一次复核以查看其评估。",
    "選擇一次複核以檢視其評估。",
    "レビューを選ぶと評価が表示されます。",
  ],
  "reports.open": ["Open the session", "打开会话", "開啟工作階段", "セッションを開く"],
  "reports.opening": ["Opening…", "正在打开…", "正在開啟…", "開いています…"],
  "reports.changed": [
    "The session has changed since this review and no longer matches it.",
    "会话在此次复核后已发生变化，与复核内容不再一致。",
    "工作階段在此次複核後已變更，與複核內容不再一致。",
    "このレビューの後にセッションが変わり、内容が一致しません。",
  ],
  "reports.unknownSession": ["Unknown session", "未知会话", "未知工作階段", "不明なセッション"],
  "reports.question": ["Question", "提问", "提問", "質問"],
  "reports.segments.one": ["{n} segment", "{n} 个片段", "{n} 個片段", "{n} 個のセグメント"],
  "reports.segments.other": ["{n} segments", "{n} 个片段", "{n} 個片段", "{n} 個のセグメント"],
  "reports.loaded": ["{n} loaded", "已加载 {n} 条", "已載入 {n} 筆", "{n} 件を読み込み済み"],
  "reports.refresh": ["Refresh", "刷新", "重新整理", "更新"],
} as const satisfies Record<string, Row>;
