import { formatDateTime } from "../i18n/dates";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t, tn } from "../i18n";
import { traceTerm, traceText } from "./labels";
import type { Tab } from "../reader/store";
import type { Agent, Args } from "../api";
import type { KeepItem } from "../json_pieces";
import {
  TraceLoader,
  callEvidence,
  changeKind,
  toolsSourceIndex,
  traceFiles,
  traceKey,
  traceRows,
  type FileTrace,
  type Trace,
  type TraceCall,
  type TraceEvent,
  type TraceRow,
} from "./trace";
import { VirtualList, type VirtualListApi } from "../ui/VirtualList";
import { PartialNotice } from "../transcript/PartialNotice";
import "../ui/side-panel.css";
import "./llm.css";

let loaderFactory: (() => TraceLoader) | null = null;

/** The view reads traces through `call` (the page's gate), each call and input cut to what
 * the view keeps of it as the answer is parsed. */
export function configureLlmTrace(
  call: (command: string, args: Record<string, unknown>, keep?: KeepItem) => Promise<unknown>,
): void {
  loaderFactory = () =>
    new TraceLoader((agent, path, keep) => {
      const args: Args<"read_llm_trace"> = { agent: agent as Agent, path };
      return call("read_llm_trace", args, keep);
    });
}

function time(ms: number | undefined): string {
  return ms === undefined ? "" : formatDateTime(ms, { seconds: true });
}

/** A word of the trace's vocabulary in the page's language; one the page does
 * not know is set apart as the reader's own term. */
function Term(props: { group: "kind" | "scope" | "status"; word: string; class?: string }) {
  const term = traceTerm(props.group, props.word);
  const cls = [props.class, term.known ? "" : "llm-term-raw"].filter(Boolean).join(" ");
  return term.known ? <span class={cls || undefined}>{term.text}</span> : <code class={cls}>{term.text}</code>;
}

function callAnchor(file: string, id: string): string {
  return "llm-call-" + encodeURIComponent(file + "|" + id);
}

function CallRow(props: {
  call: TraceCall;
  trace: Trace;
  file: string;
  open: boolean;
  focused: boolean;
  onToggle: () => void;
  /** Brings the call of this index into sight, opened. */
  onFocus: (call: number) => void;
}) {
  const { call, trace, open } = props;
  const tools = call.response?.tools ?? [];
  const sourceIndex = toolsSourceIndex(trace, call);
  const source = sourceIndex < 0 ? null : trace.calls[sourceIndex];
  // Evidence is drawn only once a call is opened, so a large trace stays light.
  const evidence = callEvidence(trace, call);
  const discovered = evidence.filter((e) => e.kind === "discoveredTool");
  return (
    <div
      class={"llm-call" + (props.focused ? " llm-focus" : "")}
      data-call={call.id}
      id={callAnchor(props.file, call.id)}
    >
      <button class="llm-call-head" aria-expanded={open} onClick={props.onToggle}>
        <span class="llm-model">{call.model ?? t("llm.noModel")}</span>
        <span class="muted small">{time(call.startedAtMs)}</span>
        <span class="muted small">{t("llm.line", { n: call.line })}</span>
        <span class="small">{tn("llm.evidenceCount", call.evidence.length)}</span>
        {/* What a rebuilt call cannot establish is a note on it, not a failure: a call
            rebuilt from history always has some. */}
        {call.gaps.length > 0 && <span class="llm-gap-count small muted">{tn("llm.gapCount", call.gaps.length)}</span>}
        {call.response?.text && <span class="llm-answer small">{call.response.text}</span>}
        {tools.map((tool) => (
          <span class={"llm-tool small status-" + (tool.status ?? "none")} key={tool.id}>
            {tool.name}
            {tool.status && (
              <>
                {" · "}
                <Term group="status" word={tool.status} />
              </>
            )}
          </span>
        ))}
      </button>
      {source && (
        <a
          class="llm-tools-link small"
          href={"#" + callAnchor(props.file, source.id)}
          data-target={source.id}
          onClick={(e) => {
            e.preventDefault();
            props.onFocus(sourceIndex);
          }}
        >
          {t("llm.toolsAsIn", { id: source.id })}
        </a>
      )}
      {call.previousToolsCallId === call.id && <span class="llm-own-tools small muted">{t("llm.ownTools")}</span>}
      {discovered.length > 0 && (
        <div class="llm-discovered small">
          <span class="muted">{t("llm.discovered")}:</span>{" "}
          {discovered.map((e, i) => (
            <span class="llm-tool" key={i}>
              {e.label}
            </span>
          ))}
        </div>
      )}
      {open && (
        <div class="llm-call-body">
          {call.gaps.length > 0 && (
            <ul class="llm-gaps">
              {call.gaps.map((g, i) => (
                <li key={i}>{traceText(g)}</li>
              ))}
            </ul>
          )}
          <ol class="llm-evidence">
            {evidence.map((item, i) => (
              <li key={i} class={"scope-" + item.scope}>
                <div class="llm-evidence-head small">
                  <Term group="kind" word={item.kind} class="llm-kind" /> <span>{traceText(item.label)}</span>{" "}
                  <Term group="scope" word={item.scope} class="muted" />
                </div>
                <pre class="llm-text">{item.text}</pre>
              </li>
            ))}
          </ol>
          {tools.map((tool) => (
            <div class="llm-tool-detail" key={tool.id}>
              <div class="small">
                {tool.name} <span class="muted">{tool.id}</span>{" "}
                {tool.status && <Term group="status" word={tool.status} />}
              </div>
              <pre class="llm-text">{JSON.stringify(tool.arguments, null, 2)}</pre>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function BackgroundView(props: { event: Extract<TraceEvent, { kind: "background" }> }) {
  const { event } = props;
  return (
    <div class={"llm-background small" + (event.initial ? " llm-opening" : "")} data-line={event.line}>
      <div class="llm-evidence-head">
        {event.initial ? t("llm.opening") : t("llm.background", { n: event.line })}
        {event.turnId && <span class="muted"> {event.turnId}</span>}
      </div>
      <ul class="llm-changes">
        {event.changes.map((c, i) => {
          const kind = changeKind(c);
          return (
            <li key={i} class={"llm-change change-" + kind}>
              <Term group="kind" word={c.kind} class="llm-kind" /> <span>{traceText(c.label)}</span>{" "}
              {kind !== "value" && (
                <span class="llm-change-mark">{t(kind === "delta" ? "llm.delta" : "llm.removed")}</span>
              )}
              {kind !== "removed" && <pre class="llm-text">{kind === "value" ? c.value : c.delta}</pre>}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// First guesses of a row's height, replaced once it is drawn and measured: near enough
// that the scroll bar does not jump much as rows are measured.
function estimateRow(traces: FileTrace[], row: TraceRow): number {
  const { trace } = traces[row.file];
  switch (row.kind) {
    case "file":
    case "none":
      return 26;
    case "call": {
      // The model's line, the answer's and the tools' below it when the head wraps.
      const call = trace.calls[row.call];
      return (
        40 +
        (call.response?.text ? 28 : 0) +
        (call.response?.tools.length ? 28 : 0) +
        (call.previousToolsCallId !== undefined ? 20 : 0)
      );
    }
    case "background": {
      const e = trace.events[row.event];
      return 30 + (e.kind === "background" ? e.changes.length * 44 : 0);
    }
    case "compaction":
      return 60;
  }
}

function rowKey(row: TraceRow): string {
  switch (row.kind) {
    case "call":
      return row.file + "|c" + row.call;
    case "background":
    case "compaction":
      return row.file + "|e" + row.event;
    default:
      return row.file + "|" + row.kind;
  }
}

/** The LLM requests of a tab's session, read anew when the session changes. Only the
 * rows in sight are drawn, so the view costs the same at any length. */
export function LlmView(props: { tab: Tab; onClose: () => void }) {
  const { tab } = props;
  const [traces, setTraces] = useState<FileTrace[]>([]);
  const [loading, setLoading] = useState(false);
  // Calls opened and the call a link led to, by "file|call": a row scrolled out of sight
  // and back keeps them.
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const [focus, setFocus] = useState<string | null>(null);
  const list = useRef<VirtualListApi | null>(null);
  const files = useMemo(() => traceFiles(tab.messages, tab.path), [tab.messages, tab.version, tab.path]);
  const key = traceKey(tab.agent, tab.path, files, tab.digest);
  useEffect(() => {
    if (!loaderFactory) return;
    const loader = loaderFactory();
    setLoading(true);
    setOpened(new Set());
    setFocus(null);
    let live = true;
    loader.load(tab.agent, files, (ft) => live && setTraces(ft), tab.messages).finally(() => live && setLoading(false));
    return () => {
      live = false;
      loader.cancel();
    };
  }, [key]);
  const { rows, firstCall } = useMemo(() => traceRows(traces), [traces]);
  const toggle = (id: string) =>
    setOpened((prev) => {
      const next = new Set(prev);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const focusCall = (file: number, call: number) => {
    const id = file + "|" + call;
    setFocus(id);
    setOpened((prev) => (prev.has(id) ? prev : new Set(prev).add(id)));
    list.current?.scrollToIndex(firstCall[file] + call);
  };
  const renderRow = (i: number) => {
    const row = rows[i];
    const ft = traces[row.file];
    switch (row.kind) {
      case "file":
        return (
          <h4 class="llm-file small muted" data-file={ft.file} title={ft.file}>
            {ft.file}
          </h4>
        );
      case "none":
        return <div class="empty small">{t("llm.none")}</div>;
      case "call": {
        const id = row.file + "|" + row.call;
        return (
          <CallRow
            call={ft.trace.calls[row.call]}
            trace={ft.trace}
            file={ft.file}
            open={opened.has(id)}
            focused={focus === id}
            onToggle={() => toggle(id)}
            onFocus={(call) => focusCall(row.file, call)}
          />
        );
      }
      case "background": {
        const e = ft.trace.events[row.event];
        return e.kind === "background" ? <BackgroundView event={e} /> : null;
      }
      case "compaction": {
        const e = ft.trace.events[row.event];
        return (
          <div class="llm-compaction small">
            {t("llm.compaction", { n: e.line })}
            {e.kind === "compaction" && e.summary && <pre class="llm-text">{e.summary.text}</pre>}
          </div>
        );
      }
    }
  };
  return (
    <aside class="side-panel llm-panel" aria-label={t("llm.title")}>
      <header class="side-panel-head llm-head">
        <h3>{t("llm.title")}</h3>
        {loading && <span class="muted small">{t("reader.loading")}</span>}
        <button onClick={props.onClose}>{t("settings.close")}</button>
      </header>
      {/* Above the list, not in it: the notice stays in sight however far the list is scrolled. */}
      {traces.some((ft) => ft.trace.partial === true) && (
        <PartialNotice text={traces.some((ft) => ft.trace.newestPart === true) ? "llm.partialNewest" : "llm.partial"} />
      )}
      <VirtualList
        class="llm-body"
        count={rows.length}
        resetKey={key}
        estimate={(i) => estimateRow(traces, rows[i])}
        rowKey={(i) => rowKey(rows[i])}
        renderRow={renderRow}
        apiRef={list}
      />
    </aside>
  );
}
