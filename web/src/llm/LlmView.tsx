import { formatDateTime } from "../i18n/dates";
import { useEffect, useMemo, useState } from "preact/hooks";
import { t, tn } from "../i18n";
import { traceTerm, traceText } from "./labels";
import type { Tab } from "../reader/store";
import type { Call } from "../reader/store";
import { typedCall } from "../api";
import {
  TraceLoader,
  changeKind,
  toolsSource,
  traceFiles,
  traceKey,
  type FileTrace,
  type Trace,
  type TraceCall,
  type TraceEvent,
} from "./trace";
import { PartialNotice } from "../transcript/PartialNotice";
import "../ui/side-panel.css";
import "./llm.css";

let loaderFactory: (() => TraceLoader) | null = null;

/** The view reads traces through `call` (the page's gate). */
export function configureLlmTrace(call: Call): void {
  const api = typedCall(call);
  loaderFactory = () => new TraceLoader((agent, path) => api("read_llm_trace", { agent: agent as "claude", path }));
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
  focus: string | null;
  onFocus: (id: string) => void;
}) {
  const { call, trace } = props;
  // Evidence is drawn only once a call is opened, so a large trace stays light.
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (props.focus === call.id) setOpen(true);
  }, [props.focus]);
  const tools = call.response?.tools ?? [];
  const source = toolsSource(trace, call);
  const discovered = call.evidence.map((i) => trace.evidence[i]).filter((e) => e?.kind === "discoveredTool");
  return (
    <li
      class={"llm-call" + (props.focus === call.id ? " llm-focus" : "")}
      data-call={call.id}
      id={callAnchor(props.file, call.id)}
    >
      <button class="llm-call-head" aria-expanded={open} onClick={() => setOpen(!open)}>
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
            props.onFocus(source.id);
            document.getElementById(callAnchor(props.file, source.id))?.scrollIntoView?.({ block: "nearest" });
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
              {e!.label}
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
            {call.evidence.map((index, i) => {
              const item = trace.evidence[index];
              if (!item) return null;
              return (
                <li key={i} class={"scope-" + item.scope}>
                  <div class="llm-evidence-head small">
                    <Term group="kind" word={item.kind} class="llm-kind" /> <span>{traceText(item.label)}</span>{" "}
                    <Term group="scope" word={item.scope} class="muted" />
                  </div>
                  <pre class="llm-text">{item.text}</pre>
                </li>
              );
            })}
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
    </li>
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

function FileView(props: { ft: FileTrace }) {
  const { trace } = props.ft;
  const [focus, setFocus] = useState<string | null>(null);
  const compactions = trace.events.filter((e) => e.kind === "compaction");
  const backgrounds = trace.events.filter(
    (e): e is Extract<TraceEvent, { kind: "background" }> => e.kind === "background",
  );
  return (
    <section class="llm-file" data-file={props.ft.file}>
      <h4 class="small muted" title={props.ft.file}>
        {props.ft.file}
      </h4>
      {trace.partial === true && <PartialNotice text="llm.partial" />}
      {trace.calls.length === 0 && <div class="empty small">{t("llm.none")}</div>}
      <ol class="llm-calls">
        {trace.calls.map((call, i) => (
          <CallRow
            key={call.id + "|" + i}
            call={call}
            trace={trace}
            file={props.ft.file}
            focus={focus}
            onFocus={setFocus}
          />
        ))}
      </ol>
      {backgrounds.length > 0 && (
        <div class="llm-backgrounds">
          {backgrounds.map((e, i) => (
            <BackgroundView key={i} event={e} />
          ))}
        </div>
      )}
      {compactions.map((e, i) => (
        <div class="llm-compaction small" key={i}>
          {t("llm.compaction", { n: e.line })}
          {e.kind === "compaction" && e.summary && <pre class="llm-text">{e.summary.text}</pre>}
        </div>
      ))}
    </section>
  );
}

/** The LLM requests of a tab's session, read anew when the session changes. */
export function LlmView(props: { tab: Tab; onClose: () => void }) {
  const { tab } = props;
  const [traces, setTraces] = useState<FileTrace[]>([]);
  const [loading, setLoading] = useState(false);
  const files = useMemo(() => traceFiles(tab.messages, tab.path), [tab.messages, tab.version, tab.path]);
  const key = traceKey(tab.agent, tab.path, files, tab.digest);
  useEffect(() => {
    if (!loaderFactory) return;
    const loader = loaderFactory();
    setLoading(true);
    let live = true;
    loader.load(tab.agent, files, (ft) => live && setTraces(ft)).finally(() => live && setLoading(false));
    return () => {
      live = false;
      loader.cancel();
    };
  }, [key]);
  return (
    <aside class="side-panel llm-panel" aria-label={t("llm.title")}>
      <header class="side-panel-head llm-head">
        <h3>{t("llm.title")}</h3>
        {loading && <span class="muted small">{t("reader.loading")}</span>}
        <button onClick={props.onClose}>{t("settings.close")}</button>
      </header>
      <div class="llm-body">
        {traces.map((ft) => (
          <FileView key={ft.file} ft={ft} />
        ))}
      </div>
    </aside>
  );
}
