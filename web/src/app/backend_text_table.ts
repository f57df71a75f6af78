import type { Row } from "../i18n/row";

// The backend's failure messages the page words in its own language
// (i18n/backend.ts). Each row is English, Simplified Chinese, Traditional
// Chinese and Japanese (in that order); {path}, {detail} and {name} are the
// backend's own words, kept as they came.

export const BACKEND_TEXTS = {
  "backend.cannotRead": ["Cannot read: ", "无法读取：", "無法讀取：", "読み込めません: "],
  "backend.notUtf8": [
    "The tool configuration is not UTF-8 text: {path}",
    "工具配置不是 UTF-8 文本：{path}",
    "工具設定不是 UTF-8 文字：{path}",
    "ツール設定が UTF-8 テキストではありません: {path}",
  ],
  "backend.fileTooLarge": [
    "The file is larger than tool management reads: {path}",
    "文件超出了工具管理可读取的大小：{path}",
    "檔案超出了工具管理可讀取的大小：{path}",
    "ファイルがツール管理で読める大きさを超えています: {path}",
  ],
  "backend.mcpTooLarge": [
    "The MCP configuration would grow past its size limit.",
    "MCP 配置将超出大小上限。",
    "MCP 設定將超出大小上限。",
    "MCP 設定がサイズ上限を超えます。",
  ],
  "backend.mcpChangedPreparing": [
    "{path} changed while the change was being prepared. Preview it again.",
    "准备更改期间 {path} 被修改了。请重新预览。",
    "準備變更期間 {path} 被修改了。請重新預覽。",
    "変更の準備中に {path} が変更されました。もう一度プレビューしてください。",
  ],
  "backend.mcpChangedAfter": [
    "{path} changed right after it was written.",
    "{path} 在写入后随即被修改。",
    "{path} 在寫入後隨即被修改。",
    "{path} が書き込みの直後に変更されました。",
  ],
  "backend.staleTicket": [
    "The tools or files no longer match the preview you approved. Preview again before saving.",
    "工具或文件已与您确认的预览不一致。请在保存前重新预览。",
    "工具或檔案已與您確認的預覽不一致。請在儲存前重新預覽。",
    "ツールまたはファイルが承認したプレビューと一致しなくなりました。保存する前にもう一度プレビューしてください。",
  ],
  "backend.workspaceGone": [
    "The selected workspace is no longer available.",
    "所选工作区已不可用。",
    "所選工作區已無法使用。",
    "選択したワークスペースはもう利用できません。",
  ],
  "backend.chooseWorkspace": [
    "First select a workspace that Codex or Claude Code has worked in.",
    "请先选择 Codex 或 Claude Code 用过的工作区。",
    "請先選擇 Codex 或 Claude Code 用過的工作區。",
    "先に Codex または Claude Code が使ったワークスペースを選んでください。",
  ],
  "backend.skillsBusy": [
    "Another Fennelwick window is changing skills; try again when it has finished.",
    "另一个 Fennelwick 窗口正在修改技能；请在它完成后重试。",
    "另一個 Fennelwick 視窗正在修改技能；請在它完成後重試。",
    "別の Fennelwick ウィンドウがスキルを変更中です。終わってからもう一度お試しください。",
  ],
  "backend.skillsUnavailable": [
    "Skill changes are unavailable right now.",
    "暂时无法修改技能。",
    "暫時無法修改技能。",
    "現在スキルを変更できません。",
  ],
  "backend.mcpUnavailable": [
    "MCP changes are unavailable right now.",
    "暂时无法修改 MCP 配置。",
    "暫時無法修改 MCP 設定。",
    "現在 MCP 設定を変更できません。",
  ],
  "backend.changedOutside": [
    "{path} was changed outside the editor. Reload it before saving.",
    "{path} 已在编辑器之外被修改。请重新载入后再保存。",
    "{path} 已在編輯器之外被修改。請重新載入後再儲存。",
    "{path} はエディターの外で変更されました。保存する前に読み込み直してください。",
  ],
  "backend.changedWhileSaving": [
    "{path} changed while it was being saved. Reload it and try again.",
    "保存期间 {path} 被修改了。请重新载入后再试。",
    "儲存期間 {path} 被修改了。請重新載入後再試。",
    "保存中に {path} が変更されました。読み込み直してからもう一度お試しください。",
  ],
  "backend.tooLargeToEdit": [
    "{path} is too large to edit here.",
    "{path} 太大，无法在此编辑。",
    "{path} 太大，無法在此編輯。",
    "{path} は大きすぎてここでは編集できません。",
  ],
  "backend.notUtf8Text": [
    "{path} is not valid UTF-8 text; saving it here would change its bytes.",
    "{path} 不是有效的 UTF-8 文本；在此保存会改变其中的字节。",
    "{path} 不是有效的 UTF-8 文字；在此儲存會改變其中的位元組。",
    "{path} は正しい UTF-8 テキストではありません。ここで保存すると内容のバイトが変わってしまいます。",
  ],
  "backend.noSkill": [
    "There is no skill named {name}.",
    "没有名为 {name} 的技能。",
    "沒有名為 {name} 的技能。",
    "{name} という名前のスキルはありません。",
  ],
  "backend.cannotReadFile": [
    "Cannot read {path}: {detail}",
    "无法读取 {path}：{detail}",
    "無法讀取 {path}：{detail}",
    "{path} を読み込めません: {detail}",
  ],
  "backend.cannotOpenFile": [
    "Cannot open {path}: {detail}",
    "无法打开 {path}：{detail}",
    "無法開啟 {path}：{detail}",
    "{path} を開けません: {detail}",
  ],
  "backend.sessionGone": [
    "The session file no longer exists.",
    "会话文件已不存在。",
    "工作階段檔案已不存在。",
    "セッションファイルはもう存在しません。",
  ],
  "backend.cannotReadSession": [
    "Cannot read the session: {detail}",
    "无法读取会话：{detail}",
    "無法讀取工作階段：{detail}",
    "セッションを読み込めません: {detail}",
  ],
  "backend.notJsonl": [
    "This is not a JSONL file.",
    "这不是 JSONL 文件。",
    "這不是 JSONL 檔案。",
    "JSONL ファイルではありません。",
  ],
  "backend.outsideHistory": [
    "The session lies outside this agent's history folder.",
    "该会话不在此智能体的历史文件夹中。",
    "該工作階段不在此智慧代理的歷史資料夾中。",
    "このセッションはエージェントの履歴フォルダーの外にあります。",
  ],
  "backend.badHistoryPath": [
    "The session's path is not valid.",
    "会话路径无效。",
    "工作階段路徑無效。",
    "セッションのパスが正しくありません。",
  ],
  "backend.historyUnavailable": [
    "The history folder cannot be read: {detail}",
    "无法读取历史文件夹：{detail}",
    "無法讀取歷史資料夾：{detail}",
    "履歴フォルダーを読み込めません: {detail}",
  ],
  "backend.searchFailed": [
    "The search failed: {detail}",
    "搜索失败：{detail}",
    "搜尋失敗：{detail}",
    "検索に失敗しました: {detail}",
  ],
  "backend.queryTooLong": [
    "The search text is too long.",
    "搜索文本太长。",
    "搜尋文字太長。",
    "検索テキストが長すぎます。",
  ],
  "backend.unknownAgent": [
    "Unknown agent: {detail}",
    "未知的智能体：{detail}",
    "未知的智慧代理：{detail}",
    "不明なエージェント: {detail}",
  ],
  "backend.childNotLinked": [
    "The session does not link this sub-agent's transcript.",
    "该会话没有关联此子代理的记录。",
    "該工作階段沒有關聯此子代理的記錄。",
    "このセッションはこのサブエージェントの記録にリンクしていません。",
  ],
  "backend.childNotVerified": [
    "This sub-agent's transcript could not be confirmed as part of the session.",
    "无法确认此子代理的记录属于该会话。",
    "無法確認此子代理的記錄屬於該工作階段。",
    "このサブエージェントの記録がセッションのものだと確認できませんでした。",
  ],
} as const satisfies Record<string, Row>;
