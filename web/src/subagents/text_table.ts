import type { Row } from "../i18n/row";

// The sub-agent panels. Each row is English, Simplified Chinese, Traditional
// Chinese and Japanese (in that order); the i18n module joins every screen's table.

export const SUBAGENTS_TEXTS = {
  "subagent.open": [
    "Open this sub-agent's transcript",
    "打开此子智能体的记录",
    "開啟此子代理的記錄",
    "このサブエージェントの記録を開く",
  ],
  "subagent.title": ["Sub-agent {id}", "子智能体 {id}", "子代理 {id}", "サブエージェント {id}"],
  "subagent.back": [
    "Back to the previous sub-agent",
    "返回上一个子智能体",
    "返回上一個子代理",
    "前のサブエージェントに戻る",
  ],
  "subagent.close": [
    "Close the sub-agent panel",
    "关闭子智能体面板",
    "關閉子代理面板",
    "サブエージェントパネルを閉じる",
  ],
} as const satisfies Record<string, Row>;
