import type { Row } from "../i18n/row";

// Cross-session search. Each row is English, Simplified Chinese, Traditional
// Chinese and Japanese (in that order); the i18n module joins every screen's table.

export const SEARCH_TEXTS = {
  "search.filter": ["Filter sessions…", "筛选会话…", "篩選工作階段…", "セッションを絞り込む…"],
  "search.global": ["Search all sessions", "搜索全部会话", "搜尋所有工作階段", "すべてのセッションを検索"],
  "search.placeholder": [
    "Search titles, prompts or ids…",
    "搜索标题、提问或 ID…",
    "搜尋標題、提問或 ID…",
    "タイトル・プロンプト・ID を検索…",
  ],
  "search.scope": ["Search in", "搜索范围", "搜尋範圍", "検索対象"],
  "search.scope.keyword": ["Titles and prompts", "标题和提问", "標題與提問", "タイトルとプロンプト"],
  "search.scope.id": ["Session id", "会话 ID", "工作階段 ID", "セッション ID"],
  "search.searching": ["Searching…", "搜索中…", "搜尋中…", "検索中…"],
  "search.noHits": ["No matching sessions", "没有匹配的会话", "沒有符合的工作階段", "一致するセッションはありません"],
  "search.recent": ["Recent searches", "最近的搜索", "最近的搜尋", "最近の検索"],
  "search.close": ["Close", "关闭", "關閉", "閉じる"],
  "search.field.id": ["id", "ID", "ID", "ID"],
  "search.field.title": ["title", "标题", "標題", "タイトル"],
  "search.field.text": ["prompt", "提问", "提問", "プロンプト"],
} as const satisfies Record<string, Row>;
