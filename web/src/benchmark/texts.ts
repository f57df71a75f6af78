// The benchmark screen's texts are fixed Chinese whatever the language. Texts
// it shares with the review panel come from the panel's table, in Chinese
// (CHINESE_TEXTS); these are the screen's own.

import type { SegmentDetails } from "../review/types";

export const TEXT = {
  title: "复核基准对比",
  back: "返回会话",
  prepare: "准备对比",
  baseline: "基线",
  candidate: "候选",
  agent: "智能体",
  project: "项目",
  chooseProject: "选择项目…",
  session: "会话",
  chooseSession: "选择会话…",
  moreSessions: "加载更多会话",
  sessionCount: (n: number) => `${n.toLocaleString("zh-CN")} 个会话`,
  reading: "正在读取会话…",
  reread: "重新读取会话",
  notChosen: "选择一个会话及其轮次，预览后运行复核；完成的复核即成为这一侧。",
  ready: "已就绪",
  notReady: "未就绪",
  runningBadge: "复核中",
  sideReview: "这一侧的复核",
  assessments: "评估详情",
  unset: "未选择",
  save: "保存对比",
  saving: "正在保存…",
  saved: "对比已保存。",
  needBoth: "两侧都完成复核后才能保存。",
  history: "对比记录",
  noHistory: "还没有保存的对比。",
  more: "加载更多",
  loading: "加载中…",
  choose: "选择一条对比记录以进行人工复核。",
  manual: "人工复核",
  comparability: "可比性",
  judgments: "各维度判断",
  taskPairs: "任务配对",
  sameTask: "同一任务",
  saveReview: "保存复核",
  reviewSaved: "复核已保存。",
  readFailed: "无法读取已保存的复核。",
  notSaved: "复核尚未保存。",
  failed: "操作失败：",
  rounds: (a: number, b: number) => (a === b ? `第 ${a} 轮` : `第 ${a}–${b} 轮`),
  segments: (n: number) => `${n.toLocaleString("zh-CN")} 个片段`,
  segmentPair: (a: number, b: number) => `基线片段 ${a} ↔ 候选片段 ${b}`,
  noDimensions: "两次复核都没有评估维度。",
  // Segment details of a preview.
  details: "片段明细",
  calls: (n: number) => `${n.toLocaleString("zh-CN")} 次模型调用`,
  tokens: (n: number) => `${n.toLocaleString("zh-CN")} 个 token`,
  cacheHit: (f: number) => `缓存命中 ${(f * 100).toFixed(0)}%`,
  cost: (usd: number) => `约 $${usd.toFixed(usd < 0.01 ? 4 : 2)}`,
  noCalls: "无模型调用",
} as const;

export const COMPARABILITY: [string, string][] = [
  ["comparable", "可比"],
  ["partial", "部分可比"],
  ["not_comparable", "不可比"],
  ["unknown", "未知"],
];

/** The facts of one previewed segment, in the order they are shown: calls,
 * tokens, cache hits and cost where the agent reported them, then its three
 * most used tools. */
export function segmentFacts(d: SegmentDetails): string[] {
  const s = d.statistics ?? {};
  const out = [typeof s.modelCalls === "number" ? TEXT.calls(s.modelCalls) : TEXT.noCalls];
  if (typeof s.totalTokens === "number") out.push(TEXT.tokens(s.totalTokens));
  if (typeof s.cacheHit === "number") out.push(TEXT.cacheHit(s.cacheHit));
  if (typeof s.estimatedCost === "number") out.push(TEXT.cost(s.estimatedCost));
  const tools = (s.tools ?? []).slice(0, 3).map((t) => `${t.name} × ${t.count}`);
  if (tools.length > 0) out.push(tools.join("，"));
  return out;
}
