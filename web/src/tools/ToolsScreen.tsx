import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { TypedCall } from "../api";
import { writeText, type KeyValueStore } from "../prefs";
import { parseEnv, parseLines, type McpEdit, type McpEntry, type McpScan, type McpWriteReport } from "./types";
import { Icon } from "../ui/icons";
import { SkillsPanel } from "./SkillsPanel";
import "./tools.css";

export const TOOLS_PROJECT_KEY = "toolsProject:v1";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The workspaces both agents' histories know, each once. */
async function discoverProjects(api: TypedCall): Promise<string[]> {
  const seen = new Set<string>();
  for (const agent of ["claude", "codex"] as const) {
    try {
      for (const p of await api("list_projects", { agent })) if (p.exists) seen.add(p.displayPath);
    } catch {
      // An agent without history offers no workspace.
    }
  }
  return [...seen].sort();
}

function readProject(kv: KeyValueStore): string | null {
  try {
    return kv.getItem(TOOLS_PROJECT_KEY) || null;
  } catch {
    return null;
  }
}

const REASONS: Record<string, TextKey> = {
  unsupported: "tools.blocked.unsupported",
  noWritableSource: "tools.blocked.noWritableSource",
  notInWritableSource: "tools.blocked.notInWritableSource",
  noEnableSwitch: "tools.blocked.noEnableSwitch",
  incomplete: "tools.blocked.incomplete",
  remoteReadOnly: "tools.blocked.remoteReadOnly",
  headersUnsupported: "tools.blocked.headersUnsupported",
};

function reasonText(reason: string): string {
  const key = REASONS[reason];
  return key ? t(key) : reason;
}

export function ToolsScreen(props: { api: TypedCall; kv: KeyValueStore; onClose: () => void }) {
  const { api, kv } = props;
  const [projects, setProjects] = useState<string[]>([]);
  const [project, setProject] = useState<string | null>(() => readProject(kv));
  const [scan, setScan] = useState<McpScan | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [plan, setPlan] = useState<{ edits: McpEdit[]; report: McpWriteReport } | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [form, setForm] = useState({ agent: "claude" as "claude" | "codex", name: "", command: "", args: "", env: "" });

  useEffect(() => {
    void api("tool_surfaces", { cwd: null }).catch(() => undefined);
    void discoverProjects(api).then(setProjects);
  }, [api]);

  const rescan = async () => {
    try {
      setScan((await api("tools_scan_mcp", { cwd: project })) as McpScan);
      setScanError(null);
    } catch (e) {
      setScan(null);
      setScanError(errorText(e));
    }
  };
  useEffect(() => {
    void rescan();
  }, [project]);

  const choose = (p: string) => {
    const value = p === "" ? null : p;
    writeText(kv, TOOLS_PROJECT_KEY, value ?? "");
    setProject(value);
    setPlan(null);
    setMessage(null);
  };

  const preview = async (edits: McpEdit[]) => {
    setBusy(true);
    setMessage(null);
    try {
      const report = (await api("tools_apply_mcp", {
        cwd: project,
        edits,
        dryRun: true,
        stamps: [],
      })) as McpWriteReport;
      if (report.steps.length === 0) {
        setPlan(null);
        setMessage(report.blocked.length > 0 ? reasonText(report.blocked[0].reason) : t("tools.nothingToDo"));
      } else {
        setPlan({ edits, report });
      }
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!plan) return;
    setBusy(true);
    try {
      const report = (await api("tools_apply_mcp", {
        cwd: project,
        edits: plan.edits,
        dryRun: false,
        stamps: plan.report.stamps,
      })) as McpWriteReport;
      if (!report.failed) setMessage(t("tools.applied"));
      else if (report.failed.kind === "stale") setMessage(t("tools.failedStale", { path: report.failed.path }));
      else setMessage(t("tools.failedWrite", { path: report.failed.path, detail: report.failed.detail ?? "" }));
    } catch (e) {
      setMessage(errorText(e));
    } finally {
      setPlan(null);
      setBusy(false);
      await rescan();
    }
  };

  const submitPut = (e: Event) => {
    e.preventDefault();
    void preview([
      {
        agent: form.agent,
        name: form.name,
        op: "put",
        def: { transport: "stdio", command: form.command, args: parseLines(form.args), env: parseEnv(form.env) },
      },
    ]);
  };

  const entryRow = (entry: McpEntry) => (
    <li key={entry.name} class={"mcp-entry" + (entry.conflict ? " conflict" : "")} data-name={entry.name}>
      <div class="mcp-head">
        <strong>{entry.name}</strong>
        {entry.agents.map((a) => (
          <span key={a} class="badge on">
            {t(a === "claude" ? "agent.claude" : "agent.codex")}
          </span>
        ))}
        {entry.inactiveAgents.map((a) => (
          <span key={a} class="badge off">
            {t(a === "claude" ? "agent.claude" : "agent.codex")} · {t("tools.disabled")}
          </span>
        ))}
        {entry.conflict && <span class="badge warn">{t("tools.conflict")}</span>}
      </div>
      <ul class="mcp-defs">
        {entry.defs.map((d, i) => (
          <li key={i} class={d.effective ? "effective" : "shadowed"}>
            <span class="agent">{t(d.agent === "claude" ? "agent.claude" : "agent.codex")}</span>
            <code class="cmd">{d.def.urlMasked ?? [d.def.command ?? "", ...d.def.args].join(" ")}</code>
            {d.def.env.map((v) => (
              <code key={v.key} class={"var" + (v.secret ? " secret" : "")}>
                {v.key}={v.value}
              </code>
            ))}
            <span class="src" title={d.source.path}>
              {t(`tools.scope.${d.source.scope}` as TextKey)}
            </span>
            {!d.effective && <span class="badge off">{t("tools.shadowed")}</span>}
            {d.effective && d.source.writable && d.def.transport === "stdio" && (
              <button
                class="link"
                disabled={busy}
                onClick={() => void preview([{ agent: d.agent, name: entry.name, op: "drop" }])}
              >
                {t("tools.remove")}
              </button>
            )}
            {d.effective && d.source.writable && d.agent === "codex" && d.def.transport === "stdio" && (
              <button
                class="link"
                disabled={busy}
                onClick={() =>
                  void preview([{ agent: d.agent, name: entry.name, op: d.def.enabled ? "disable" : "enable" }])
                }
              >
                {t(d.def.enabled ? "tools.disable" : "tools.enable")}
              </button>
            )}
          </li>
        ))}
      </ul>
    </li>
  );

  return (
    <div class="tools-screen" role="dialog" aria-label={t("tools.title")}>
      <header class="tools-top">
        <h2>{t("tools.title")}</h2>
        <label>
          {t("tools.project")}{" "}
          <select class="tools-project" value={project ?? ""} onChange={(e) => choose(e.currentTarget.value)}>
            <option value="">{t("tools.noProject")}</option>
            {project && !projects.includes(project) && <option value={project}>{project}</option>}
            {projects.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </select>
        </label>
        <button class="icon close" onClick={props.onClose} title={t("tools.close")} aria-label={t("tools.close")}>
          <Icon name="close" />
        </button>
      </header>
      {scanError && <p class="tools-error">{scanError}</p>}
      {message && (
        <p class="tools-message" role="status">
          {message}
        </p>
      )}
      {scan && (
        <section class="mcp-panel">
          <h3>{t("tools.mcp")}</h3>
          <p class="summary">
            {t("tools.summary", {
              servers: scan.summary.servers,
              active: scan.summary.active,
              conflicts: scan.summary.conflicts,
            })}
          </p>
          <ul class="mcp-sources">
            {scan.agents.flatMap((a) =>
              a.sources.map((s, i) => (
                <li key={a.agent + i} class={s.error ? "source-error" : ""}>
                  {t(a.agent === "claude" ? "agent.claude" : "agent.codex")} · {t(`tools.scope.${s.scope}` as TextKey)}{" "}
                  · <code>{s.path}</code> · {s.servers}
                  {s.error && <span class="error"> — {s.error}</span>}
                </li>
              )),
            )}
          </ul>
          <ul class="mcp-entries">{scan.entries.map(entryRow)}</ul>
          <form class="mcp-form" onSubmit={submitPut}>
            <h4>{t("tools.addOrUpdate")}</h4>
            <select
              name="agent"
              value={form.agent}
              onChange={(e) => setForm({ ...form, agent: e.currentTarget.value as "claude" | "codex" })}
            >
              <option value="claude">{t("agent.claude")}</option>
              <option value="codex">{t("agent.codex")}</option>
            </select>
            <input
              name="name"
              placeholder={t("tools.name")}
              value={form.name}
              onInput={(e) => setForm({ ...form, name: e.currentTarget.value })}
            />
            <input
              name="command"
              placeholder={t("tools.command")}
              value={form.command}
              onInput={(e) => setForm({ ...form, command: e.currentTarget.value })}
            />
            <textarea
              name="args"
              placeholder={t("tools.args")}
              value={form.args}
              onInput={(e) => setForm({ ...form, args: e.currentTarget.value })}
            />
            <textarea
              name="env"
              placeholder={t("tools.env")}
              value={form.env}
              onInput={(e) => setForm({ ...form, env: e.currentTarget.value })}
            />
            <button type="submit" disabled={busy}>
              {t("tools.preview")}
            </button>
          </form>
        </section>
      )}
      <SkillsPanel api={api} kv={kv} project={project} />
      {plan && (
        <div class="mcp-confirm" role="alertdialog" aria-label={t("tools.confirmTitle")}>
          <h4>{t("tools.confirmTitle")}</h4>
          <ul>
            {plan.report.steps.map((s, i) => (
              <li key={i} class="step">
                <strong>{t(`tools.kind.${s.kind}` as TextKey)}</strong> {s.name} · <code>{s.path}</code>
                {s.before !== null && (
                  <div>
                    − <code>{s.before}</code>
                  </div>
                )}
                {s.after !== null && (
                  <div>
                    + <code>{s.after}</code>
                  </div>
                )}
                {s.note === "newFile" && <div class="note">{t("tools.note.newFile")}</div>}
                {s.note === "shadowed" && (
                  <div class="note">{t("tools.note.shadowed", { path: s.shadowedBy ?? "" })}</div>
                )}
              </li>
            ))}
            {plan.report.blocked.map((b, i) => (
              <li key={"b" + i} class="blocked">
                {b.name}: {reasonText(b.reason)}
              </li>
            ))}
          </ul>
          <button class="confirm" disabled={busy} onClick={() => void confirm()}>
            {t("tools.confirm")}
          </button>
          <button disabled={busy} onClick={() => setPlan(null)}>
            {t("tools.cancel")}
          </button>
        </div>
      )}
    </div>
  );
}
