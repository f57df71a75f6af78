import { createContext } from "preact";
import { useContext, useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { t, tn, type TextKey } from "../i18n";
import { formatDay } from "../i18n/dates";
import { Icon } from "../ui/icons";
import { TechDetail } from "../ui/TechDetail";
import { cutStart, PathKeep, useSharedKeep } from "../ui/tail_cut";
import { useFitLine } from "../ui/fit_line";
import {
  customRange,
  customRangeProblem,
  periodOf,
  RANGES,
  StatsController,
  type Call,
  type Listen,
} from "./controller";
import {
  costText,
  formatCount,
  unpricedText,
  formatDuration,
  formatPercent,
  formatTokens,
  observedRows,
  tokenSlots,
  usageTotal,
} from "./format";
import type { PricedFigures } from "./format";
import type { AgentStats, DailyActivity, NamedCount } from "./model";
import { useKept } from "../app/unsaved";
import "./stats.css";

export interface OpenSession {
  agent: string;
  path: string;
  title: string;
}

export function StatsScreen(props: {
  call: Call;
  listen: Listen;
  scope: string;
  range: string;
  onScope: (scope: string, range: string) => void;
  onOpenSession: (s: OpenSession) => void;
  onBack: () => void;
}) {
  const controller = useMemo(() => new StatsController(props.call, props.listen, props.scope, props.range), []);
  const [, rerender] = useReducer((x: number, _: number) => x + 1, 0);
  useEffect(() => {
    const off = controller.subscribe(() => rerender(0));
    void controller.open();
    return () => {
      off();
      controller.close();
    };
  }, [controller]);
  useEffect(() => {
    if (props.scope !== controller.state.scope) controller.setScope(props.scope);
  }, [props.scope]);
  // Shown again (after a sleep, say), the screen looks at once whether the date moved on.
  useEffect(() => {
    const look = () => {
      if (document.visibilityState !== "hidden") controller.checkDay();
    };
    window.addEventListener("focus", look);
    document.addEventListener("visibilitychange", look);
    return () => {
      window.removeEventListener("focus", look);
      document.removeEventListener("visibilitychange", look);
    };
  }, [controller]);

  const s = controller.state;
  const session = s.scope.startsWith("session:");
  // No figures yet (prices still being read, or the run just started): the
  // screen is busy, not empty.
  const pending = !s.error && (s.stats === null || (s.computing && s.stats.callCount === 0));
  const change = (scope: string, range: string) => {
    props.onScope(scope, range);
    if (scope !== s.scope) controller.setScope(scope);
    else if (range !== s.range) controller.setRange(range);
  };
  // Dates chosen in the form but not applied: the figures below are still the period's
  // that was, and say so.
  const [unapplied, setUnapplied] = useState(false);
  // The days the figures are of: the range as it stood on the day its run started.
  const period = session ? null : periodOf(s.range, s.day);

  return (
    <section class="stats" aria-busy={s.computing || pending}>
      <header class="stats-head">
        <button class="icon" title={t("nav.reader")} aria-label={t("nav.reader")} onClick={props.onBack}>
          <Icon name="back" />
        </button>
        <h2>{t("stats.title")}</h2>
        <ScopePicker scope={s.scope} onScope={(scope) => change(scope, controller.rangeOutsideSession)} />
        {!session && (
          <RangePicker range={s.range} onRange={(range) => change(s.scope, range)} onUnapplied={setUnapplied} />
        )}
        <span class="stats-fill" />
        <PricingNote controller={controller} />
      </header>
      {pricingError(controller) && (
        <div class="stats-error pricing-error" role="alert">
          <Icon name="warning" />
          <div class="stats-error-text">
            <span>{t("stats.prices.failed")}</span>
            <TechDetail text={pricingError(controller)!} />
          </div>
        </div>
      )}
      {s.computing && <ProgressLine processed={s.processed} total={s.total} />}
      {s.error && (
        <div class="stats-error" role="alert">
          <Icon name="warning" />
          <div class="stats-error-text">
            <span>{t("stats.failed")}</span>
            <TechDetail text={s.error} />
          </div>
        </div>
      )}
      {unapplied && period && (
        <p class="stats-unapplied" role="status">
          <Icon name="warning" size={14} />
          {t("stats.range.unapplied", { period: periodText(period) })}
        </p>
      )}
      {/* Until the first figures arrive, the screen shows its final layout with
          placeholders rather than zeros that read as a result; a failed run shows none. */}
      {!s.error && (
        <Figures
          stats={s.stats ?? emptyStats(s.scope)}
          pending={pending}
          stale={unapplied && !session}
          period={period}
          onOpenSession={props.onOpenSession}
        />
      )}
    </section>
  );
}

function ScopePicker(props: { scope: string; onScope: (scope: string) => void }) {
  const session = props.scope.startsWith("session:");
  const options: [string, TextKey][] = [
    ["all", "stats.scope.all"],
    ["claude", "agent.claude"],
    ["codex", "agent.codex"],
  ];
  return (
    <div class="segmented" role="radiogroup" aria-label={t("stats.scope")}>
      {options.map(([value, key]) => (
        <button
          key={value}
          role="radio"
          aria-checked={props.scope === value}
          class={props.scope === value ? "on" : ""}
          onClick={() => props.onScope(value)}
        >
          {t(key)}
        </button>
      ))}
      {session && (
        <button role="radio" aria-checked="true" class="on">
          {t("stats.scope.session")}
        </button>
      )}
    </div>
  );
}

/** A period as its first and last day, or its one day. */
function periodText([first, last]: [string, string]): string {
  return first === last ? formatDay(first) : `${formatDay(first)} – ${formatDay(last)}`;
}

const RANGE_PROBLEMS = {
  invalid: "stats.range.invalid",
  order: "stats.range.order",
  tooLong: "stats.range.tooLong",
} as const;

function RangePicker(props: {
  range: string;
  onRange: (range: string) => void;
  /** Told whether the form shows dates that are not the applied period. */
  onUnapplied: (unapplied: boolean) => void;
}) {
  const custom = props.range.startsWith("custom:");
  const [start0, end0] = custom ? props.range.slice(7).split(":") : ["", ""];
  // A period being chosen beside the one applied is kept while the page runs.
  const [draft, setDraft] = useKept("stats:custom-range:" + props.range, () => ({
    editing: custom,
    start: start0 ?? "",
    end: end0 ?? "",
  }));
  const { editing, start, end } = draft;
  const setEditing = (editing: boolean) => setDraft((d) => ({ ...d, editing }));
  const setStart = (start: string) => setDraft((d) => ({ ...d, start }));
  const setEnd = (end: string) => setDraft((d) => ({ ...d, end }));
  const problem = start || end ? customRangeProblem(start, end) : "invalid";
  const valid = problem === null;
  const message = t(RANGE_PROBLEMS[problem ?? "invalid"]);
  const unapplied = editing && customRange(start, end) !== props.range;
  const onUnapplied = props.onUnapplied;
  useEffect(() => onUnapplied(unapplied), [unapplied]);
  useEffect(() => () => onUnapplied(false), []);
  return (
    <div class="range">
      <label class="muted small" for="stats-range">
        {t("stats.range")}
      </label>
      <select
        id="stats-range"
        value={editing ? "custom" : props.range}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          if (v === "custom") {
            setEditing(true);
            return;
          }
          setEditing(false);
          props.onRange(v);
        }}
      >
        {RANGES.map((r) => (
          <option key={r} value={r}>
            {t(`stats.range.${r}` as TextKey)}
          </option>
        ))}
        <option value="custom">{t("stats.range.custom")}</option>
      </select>
      {editing && (
        <form
          class="custom-range"
          onSubmit={(e) => {
            e.preventDefault();
            if (valid) props.onRange(customRange(start, end));
          }}
        >
          <label>
            {t("stats.range.from")}
            <input type="date" value={start} onInput={(e) => setStart((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("stats.range.to")}
            <input type="date" value={end} onInput={(e) => setEnd((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" disabled={!valid} title={valid ? undefined : message}>
            {t("stats.range.apply")}
          </button>
          {/* Why Apply is off, once a date has been entered. */}
          {problem !== null && (start || end) && (
            <span class="range-problem small" role="alert">
              {message}
            </span>
          )}
        </form>
      )}
    </div>
  );
}

/** Why prices are missing, in full: the header has no room for it. */
function pricingError(controller: StatsController): string | null {
  const { pricing, refreshError } = controller.state;
  if (refreshError) return refreshError;
  if (pricing && !pricing.loaded && !pricing.fetching && pricing.lastError) return pricing.lastError;
  return null;
}

function PricingNote(props: { controller: StatsController }) {
  const { pricing, refreshing } = props.controller.state;
  let text = t("stats.prices.loading");
  if (pricingError(props.controller)) text = t("stats.prices.unavailable");
  else if (pricing?.loaded && !pricing.fetching) text = tn("stats.prices.models", pricing.modelCount);
  return (
    <div class="pricing">
      <span class="muted small pricing-text" title={text}>
        {text}
      </span>
      <button
        class="icon"
        title={t("stats.refreshPrices")}
        aria-label={t("stats.refreshPrices")}
        disabled={refreshing}
        onClick={() => void props.controller.refreshPricing()}
      >
        <Icon name="refresh" class={refreshing ? "spin" : undefined} />
      </button>
    </div>
  );
}

function ProgressLine(props: { processed: number; total: number }) {
  const known = props.total > 0;
  return (
    <div class="stats-progress" role="status">
      <progress max={known ? props.total : undefined} value={known ? props.processed : undefined} />
      <span class="muted small">
        {known
          ? t("stats.progress", { processed: formatCount(props.processed), total: formatCount(props.total) })
          : t("stats.collecting")}
      </span>
    </div>
  );
}

function emptyStats(scope: string): AgentStats {
  const usage = {
    inputTokens: 0,
    outputTokens: 0,
    cacheCreationInputTokens: 0,
    cacheCreation1hInputTokens: 0,
    cacheReadInputTokens: 0,
    reasoningOutputTokens: 0,
    total: 0,
  };
  const none = {
    inputTokens: null,
    outputTokens: null,
    cacheReadInputTokens: null,
    cacheCreationInputTokens: null,
    reasoningOutputTokens: null,
    total: null,
  };
  const coverage = {
    reportedCalls: 0,
    missingCalls: 0,
    partialCalls: 0,
    unknownDateCalls: 0,
    skippedSources: 0,
    skippedFiles: 0,
  };
  return {
    scope,
    sessionCount: 0,
    messageCount: 0,
    callCount: 0,
    daysActive: 0,
    usage,
    observedUsage: none,
    usageCoverage: coverage,
    costUsd: 0,
    unpricedCallCount: 0,
    estimatedCallCount: 0,
    recordedCallCount: 0,
    catalogCallCount: 0,
    cacheHitRate: 0,
    projects: [],
    dailyActivity: [],
    topSessions: [],
    byModel: [],
    byTool: [],
    byShell: [],
    byMcp: [],
    byMcpTool: [],
    byActivity: [],
  };
}

function Figures(props: {
  stats: AgentStats;
  pending: boolean;
  /** The figures are not those of the period the header shows. */
  stale: boolean;
  period: [string, string] | null;
  onOpenSession: (s: OpenSession) => void;
}) {
  const st = props.stats;
  const total = usageTotal(st.usage);
  const pending = props.pending;
  // An ellipsis in place of each figure reads the same in every language.
  const shown = (text: string) => (pending ? "…" : text);
  return (
    <div class={"stats-body" + (pending ? " pending" : "") + (props.stale ? " stale" : "")}>
      <div class="cards">
        <Card label={t("stats.card.cost")} value={shown(costText(st))} note={pending ? null : unpricedText(st)} />
        <Card label={t("stats.card.tokens")} value={shown(formatTokens(total))} title={formatCount(total)} />
        <Card label={t("stats.card.calls")} value={shown(formatCount(st.callCount))} />
        <Card label={t("stats.card.sessions")} value={shown(formatCount(st.sessionCount))} />
        <Card label={t("stats.card.messages")} value={shown(formatCount(st.messageCount))} />
        <Card label={t("stats.card.days")} value={shown(formatCount(st.daysActive))} />
        <Card label={t("stats.card.cache")} value={shown(formatPercent(st.cacheHitRate))} />
        {st.sessionDurationMs !== undefined && (
          <Card label={t("stats.card.duration")} value={formatDuration(st.sessionDurationMs)} />
        )}
      </div>
      <TokenBar stats={st} />
      <Observed stats={st} pending={pending} />
      <Notes stats={st} />
      {st.callCount === 0 && !pending && <p class="muted">{t("stats.empty")}</p>}
      {st.dailyActivity.length > 0 && <DailyChart days={st.dailyActivity} period={props.period} />}
      <Pending.Provider value={pending}>
        <div class="tables">
          <Table
            title={t("stats.byModel")}
            head={[
              t("stats.col.name"),
              t("stats.col.calls"),
              t("stats.col.tokens"),
              t("stats.col.cache"),
              t("stats.col.cost"),
            ]}
            rows={st.byModel.map((m) => [
              <span title={m.model}>{m.label || m.model}</span>,
              formatCount(m.callCount),
              formatTokens(usageTotal(m.usage)),
              formatPercent(m.cacheHitRate),
              <Cost of={m} />,
            ])}
          />
          <Table
            title={t("stats.topSessions")}
            head={[t("stats.col.session"), t("stats.col.calls"), t("stats.col.tokens"), t("stats.col.cost")]}
            paths={st.topSessions.map((s) => s.projectDisplay)}
            rows={st.topSessions.map((s) => [
              <button
                class="link"
                title={`${t("stats.open")}: ${s.path}`}
                onClick={() => props.onOpenSession({ agent: s.agent, path: s.path, title: s.title })}
              >
                <span class="cell-title">{s.title}</span>
                <PathStart class="muted small" path={s.projectDisplay} />
              </button>,
              formatCount(s.callCount),
              formatTokens(usageTotal(s.usage)),
              <Cost of={s} />,
            ])}
          />
          <Table
            title={t("stats.projects")}
            head={[t("stats.col.project"), t("stats.col.sessions"), t("stats.col.tokens"), t("stats.col.cost")]}
            paths={st.projects.map((p) => p.displayPath)}
            rows={st.projects.map((p) => [
              <PathStart path={p.displayPath} />,
              formatCount(p.sessionCount),
              formatTokens(usageTotal(p.usage)),
              <Cost of={p} />,
            ])}
          />
          <Table
            title={t("stats.activities")}
            head={[t("stats.col.name"), t("stats.col.turns"), t("stats.col.calls"), t("stats.col.cost")]}
            rows={st.byActivity.map((a) => [
              t(`activity.${a.key}` as TextKey),
              formatCount(a.turnCount),
              formatCount(a.callCount),
              <Cost of={a} />,
            ])}
          />
          <Named title={t("stats.tools")} rows={st.byTool} />
          <Named title={t("stats.shell")} rows={st.byShell} />
          <Named title={t("stats.mcp")} rows={st.byMcp} />
          <Named title={t("stats.mcpTools")} rows={st.byMcpTool} />
        </div>
      </Pending.Provider>
    </div>
  );
}

function Card(props: { label: string; value: string; title?: string; note?: string | null }) {
  const value = useRef<HTMLDivElement>(null);
  useFitLine(value, props.value);
  return (
    <div class="card" title={props.title}>
      <div class="muted small">{props.label}</div>
      <div class="card-value" ref={value}>
        {props.value}
      </div>
      {props.note && <div class="card-note small">{props.note}</div>}
    </div>
  );
}

/** A table's cost cell; one that leaves calls out says how many. */
function Cost(props: { of: PricedFigures }) {
  const note = unpricedText(props.of);
  return (
    <span class={note ? "cost-unknown" : undefined} title={note ?? undefined}>
      {costText(props.of)}
    </span>
  );
}

function TokenBar(props: { stats: AgentStats }) {
  const parts = tokenSlots(props.stats.usage, props.stats.observedUsage, props.stats.observedByAgent);
  const total = parts.reduce((a, p) => a + p.tokens, 0);
  if (total === 0) return null;
  return (
    <div class="token-split">
      <div class="token-bar" aria-hidden="true">
        {parts.map((p) =>
          p.tokens > 0 ? (
            <span key={p.cls} class={"seg " + p.cls} style={{ flexGrow: p.tokens }} title={t(p.key)} />
          ) : null,
        )}
      </div>
      <ul class="token-legend">
        {parts.map((p) => (
          <li key={p.cls} class={p.cls}>
            <span class={"dot " + p.cls} />
            {t(p.key)} <strong>{formatTokens(p.tokens)}</strong>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** What the agents themselves reported; a figure some call left out has no
 * sum for the whole period, and says why instead of a partial sum. */
function Observed(props: { stats: AgentStats; pending: boolean }) {
  return (
    <section class="observed">
      <h3>{t("stats.observed")}</h3>
      <dl>
        {observedRows(props.stats).map((r) => (
          <div key={r.key} class={r.unreported && !props.pending ? "unreported" : undefined}>
            <dt>{t(r.key)}</dt>
            <dd title={props.pending ? undefined : (r.title ?? undefined)}>{props.pending ? "…" : r.text}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

function Notes(props: { stats: AgentStats }) {
  const st = props.stats;
  const cov = st.usageCoverage;
  const notes: string[] = [];
  if (cov.skippedSources > 0 || cov.skippedFiles > 0)
    notes.push(
      t("stats.note.skipped", { sources: formatCount(cov.skippedSources), files: formatCount(cov.skippedFiles) }),
    );
  if ((cov.cutFiles ?? 0) > 0) notes.push(tn("stats.note.cut", cov.cutFiles ?? 0));
  if (st.unpricedCallCount > 0) notes.push(tn("stats.note.unpriced", st.unpricedCallCount));
  if (cov.partialCalls > 0 || cov.missingCalls > 0)
    notes.push(
      t("stats.note.coverage", {
        reported: formatCount(cov.reportedCalls),
        calls: formatCount(st.callCount),
        partial: formatCount(cov.partialCalls),
        missing: formatCount(cov.missingCalls),
      }),
    );
  if (notes.length === 0) return null;
  return (
    <ul class="stats-notes">
      {notes.map((n) => (
        <li key={n}>
          <Icon name="warning" size={14} />
          {n}
        </li>
      ))}
    </ul>
  );
}

const DAY_MS = 86_400_000;
const dayNumber = (date: string) => Date.parse(date + "T00:00:00Z") / DAY_MS;

/** The days under which the chart writes its date: the first, the middle one
 * of a longer period, and the last. */
function tickDays(first: string, last: string, span: number): string[] {
  const from = dayNumber(first);
  const mid = span > 2 ? new Date((from + Math.floor(span / 2)) * DAY_MS).toISOString().slice(0, 10) : null;
  return [first, ...(mid ? [mid] : []), ...(last !== first ? [last] : [])];
}

/** Tokens per day as bars placed by date over the whole period, with a token
 * axis; the cost and calls of a day in its tooltip. Each day has a column of
 * the plot's width divided by the period's days; its bar keeps a bar's width
 * in the middle of the column, and the dates are written under their days' bars. */
function DailyChart(props: { days: DailyActivity[]; period: [string, string] | null }) {
  const days = props.days;
  const first = props.period?.[0] ?? days[0].date;
  const last = props.period?.[1] ?? days[days.length - 1].date;
  // A day outside the period is not drawn (and the period never shrinks to hide one).
  const from = dayNumber(first);
  const span = Math.max(1, dayNumber(last) - from + 1);
  const inside = days.filter((d) => d.date >= first && d.date <= last);
  const max = Math.max(1, ...inside.map((d) => d.tokens));
  const columns = { gridTemplateColumns: `repeat(${span}, minmax(0, 1fr))` };
  const column = (date: string) => String(dayNumber(date) - from + 1);
  const ticks = tickDays(first, last, span);
  // Where a day's column is narrower than its date, the first and last dates
  // start and end with the plot instead of reaching past it.
  const edge = (i: number) => (span <= 14 ? "" : i === 0 ? " start" : i === ticks.length - 1 ? " end" : "");
  return (
    <figure class="daily">
      <figcaption>{t("stats.daily")}</figcaption>
      <div class="daily-plot">
        <div class="y-axis muted small" aria-label={t("stats.daily.axis")}>
          <span>{formatTokens(max)}</span>
          <span>{formatTokens(Math.round(max / 2))}</span>
          <span>0</span>
        </div>
        <div class="daily-bars" role="img" aria-label={t("stats.daily")} style={columns}>
          {inside.map((d) => (
            <div
              key={d.date}
              class="day"
              data-date={d.date}
              style={{ gridColumn: column(d.date) }}
              title={t("stats.daily.tip", {
                date: formatDay(d.date),
                tokens: formatTokens(d.tokens),
                cost: [costText(d), unpricedText(d)].filter(Boolean).join(" · "),
                calls: formatCount(d.callCount),
              })}
            >
              <span class="bar" style={{ height: `${Math.max(1, (d.tokens / max) * 100)}%` }} />
            </div>
          ))}
        </div>
        <div class="axis muted small" style={columns}>
          {ticks.map((d, i) => (
            <span key={d} class={"tick" + edge(i)} data-date={d} style={{ gridColumn: column(d) }}>
              {formatDay(d)}
            </span>
          ))}
        </div>
      </div>
      <div class="axis-title muted small">{t("stats.daily.axis")}</div>
    </figure>
  );
}

/** A path cut at its start when it does not fit: its end tells projects apart. The
 * table it sits in cuts all its paths alike (ui/tail_cut.ts). */
function PathStart(props: { path: string; class?: string }) {
  const keep = useContext(PathKeep);
  return (
    <span class={"path-start" + (props.class ? " " + props.class : "")} title={props.path} data-cut-path={props.path}>
      <bdi>{cutStart(props.path, keep)}</bdi>
    </span>
  );
}

/** Whether the first figures of a run are still to come. */
const Pending = createContext(false);

function Table(props: {
  title: string;
  head: string[];
  rows: (string | preact.JSX.Element)[][];
  /** The paths the rows show, when they show some: they are cut alike. */
  paths?: string[];
}) {
  const pending = useContext(Pending);
  const ref = useRef<HTMLTableElement>(null);
  const keep = useSharedKeep(ref, props.paths?.join("\u0000") ?? "");
  return (
    <section class="stats-table">
      <h3>{props.title}</h3>
      {props.rows.length === 0 ? (
        <p class="muted small">{pending ? t("sidebar.loading") : t("stats.none")}</p>
      ) : (
        <table ref={ref}>
          <thead>
            <tr>
              {props.head.map((h, i) => (
                <th key={i} class={i > 0 ? "num" : ""}>
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            <PathKeep.Provider value={keep}>
              {props.rows.map((r, i) => (
                <tr key={i}>
                  {r.map((c, j) => (
                    <td key={j} class={j > 0 ? "num" : "name"}>
                      {c}
                    </td>
                  ))}
                </tr>
              ))}
            </PathKeep.Provider>
          </tbody>
        </table>
      )}
    </section>
  );
}

function Named(props: { title: string; rows: NamedCount[] }) {
  return (
    <Table
      title={props.title}
      head={[t("stats.col.name"), t("stats.col.uses")]}
      rows={props.rows.map((r) => [<span title={r.name}>{r.name}</span>, formatCount(r.count)])}
    />
  );
}
