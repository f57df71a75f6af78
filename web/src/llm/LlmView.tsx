import { useEffect, useMemo, useState } from "preact/hooks";
import { t } from "../i18n";
import type { Tab } from "../reader/store";
import type { Call } from "../reader/store";
import { typedCall } from "../api";
import { TraceLoader, traceFiles, traceKey, type FileTrace, type Trace, type TraceCall } from "./trace";
import "./llm.css";

let loaderFactory: (() => TraceLoader) | null = null;

/** The view reads traces through `call` (the page's gate). */
export function configureLlmTrace(call: Call): void {
  const api = typedCall(call);
  loaderFactory = () => new TraceLoader((agent, path) => api("read_llm_trace", { agent: agent as "claude", path }));
}

function time(ms: number | undefined): string {
  return ms === undefined ? "" : new Date(ms).toLocaleString();
}

function CallRow(props: { call: TraceCall; trace: Trace }) {
  const { call, trace } = props;
  // Evidence is drawn only once a call is opened, so a large trace stays light.
  const [open, setOpen] = useState(false);
  const tools = call.response?.tools ?? [];
  return (
    <li class="llm-call" data-call={call.id}>
      <button class="llm-call-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="llm-model">{call.model ?? t("llm.noModel")}</span>
        <span class="muted small">{time(call.startedAtMs)}</span>
        <span class="muted small">{t("llm.line").replace("{n}", String(call.line))}</span>
        <span class="small">{t("llm.evidenceCount").replace("{n}", String(call.evidence.length))}</span>
        {call.gaps.length > 0 && (
          <span class="llm-gap-count small">{t("llm.gapCount").replace("{n}", String(call.gaps.length))}</span>
        )}
        {call.response?.text && <span class="llm-answer small">{call.response.text}</span>}
        {tools.map((tool) => (
          <span class={"llm-tool small status-" + (tool.status ?? "none")} key={tool.id}>
            {tool.name}
            {tool.status ? ` · ${tool.status}` : ""}
          </span>
        ))}
      </button>
      {open && (
        <div class="llm-call-body">
          {call.gaps.length > 0 && (
            <ul class="llm-gaps">
              {call.gaps.map((g, i) => (
                <li key={i}>{g}</li>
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
                    <span class="llm-kind">{item.kind}</span> <span>{item.label}</span>{" "}
                    <span class="muted">{item.scope}</span>
                  </div>
                  <pre class="llm-text">{item.text}</pre>
                </li>
              );
            })}
          </ol>
          {tools.map((tool) => (
            <div class="llm-tool-detail" key={tool.id}>
              <div class="small">
                {tool.name} <span class="muted">{tool.id}</span> {tool.status ?? ""}
              </div>
              <pre class="llm-text">{JSON.stringify(tool.arguments, null, 2)}</pre>
            </div>
          ))}
        </div>
      )}
    </li>
  );
}

function FileView(props: { ft: FileTrace }) {
  const { trace } = props.ft;
  const compactions = trace.events.filter((e) => e.kind === "compaction");
  return (
    <section class="llm-file" data-file={props.ft.file}>
      <h4 class="small muted" title={props.ft.file}>
        {props.ft.file}
      </h4>
      {trace.calls.length === 0 && <div class="empty small">{t("llm.none")}</div>}
      <ol class="llm-calls">
        {trace.calls.map((call, i) => (
          <CallRow key={call.id + "|" + i} call={call} trace={trace} />
        ))}
      </ol>
      {compactions.map((e, i) => (
        <div class="llm-compaction small" key={i}>
          {t("llm.compaction").replace("{n}", String(e.line))}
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
    <aside class="llm-panel" aria-label={t("llm.title")}>
      <header class="llm-head">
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
