import { backendText } from "../i18n/backend";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { TypedCall } from "../api";
import { writeText, type KeyValueStore } from "../prefs";
import {
  parseEnv,
  parseLines,
  shownCommand,
  type McpEdit,
  type McpEntry,
  type McpScan,
  type McpWriteReport,
} from "./types";
import { isStalePreview } from "./skill_changes";
import { Icon } from "../ui/icons";
import { SkillsPanel } from "./SkillsPanel";
import { unsaved, useKept, type Work } from "../app/unsaved";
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

/** A planned MCP change in its dialog: the plan, then the apply, then what came of it. */
interface McpPlan {
  edits: McpEdit[];
  report: McpWriteReport;
  /** The edit came from the form, which is cleared once it is saved. */
  fromForm: boolean;
  phase: "confirm" | "applying" | "done";
  outcome: { ok: boolean; text: string; detail?: string } | null;
}

/** The dialog's heading follows the plan: a question, then the apply, then its outcome. */
function planTitle(plan: McpPlan): string {
  if (plan.phase === "confirm") return t("tools.confirmTitle");
  if (plan.phase === "applying") return t("tools.applyingTitle");
  return t(plan.outcome?.ok ? "tools.appliedTitle" : "tools.failedTitle");
}

const EMPTY_FORM = { name: "", command: "", args: "", env: "" };
type McpForm = typeof EMPTY_FORM & { agent: "claude" | "codex" };

/** What the form must hold before a preview is asked for: the field at fault and why, or null.
 * The backend refuses the same, but names neither. */
type FormField = "name" | "command";
export function formProblem(f: McpForm): { field: FormField; text: TextKey } | null {
  if (f.name.trim() === "") return { field: "name", text: "tools.form.nameEmpty" };
  if (new TextEncoder().encode(f.name).length > 256) return { field: "name", text: "tools.form.nameLong" };
  if (/[\u0000-\u001f\u007f-\u009f]/.test(f.name)) return { field: "name", text: "tools.form.nameControl" };
  if (f.command.trim() === "") return { field: "command", text: "tools.blocked.incomplete" };
  return null;
}

/** A form with anything typed into it is work not yet saved; its agent alone is a choice. */
function formWork(f: McpForm): Work | null {
  return f.name || f.command || f.args || f.env
    ? { label: () => t("unsaved.work.mcpServer"), keeping: "kept", screen: "tools" }
    : null;
}

export function ToolsScreen(props: { api: TypedCall; kv: KeyValueStore; onClose: () => void }) {
  const { api, kv } = props;
  const [projects, setProjects] = useState<string[]>([]);
  const [project, setProject] = useState<string | null>(() => readProject(kv));
  const [scan, setScan] = useState<McpScan | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [plan, setPlan] = useState<McpPlan | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  // A refusal of what the form holds, shown beside it (beside its field when one is at fault).
  const [refusal, setRefusal] = useState<{ field: FormField | null; text: string } | null>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const [busy, setBusy] = useState(false);
  // The server being typed outlives the screen: it is there again on return.
  const [form, setForm] = useKept<McpForm>("tools:mcp-form", () => ({ agent: "claude", ...EMPTY_FORM }), formWork);
  // A step away from the screen asks first about the work it alone holds (a skill file
  // being edited).
  const leave = (go: () => void) => unsaved.leave((w) => w.screen === "tools", go);
  const messageRef = useRef<HTMLParagraphElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  // The answer to a preview is shown at the top of the screen; the user may be far below.
  useLayoutEffect(() => {
    if (message) messageRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [message]);
  useEffect(() => {
    if (plan?.phase === "confirm") confirmRef.current?.focus();
  }, [plan?.phase]);
  // Escape closes the dialog, except while the apply runs: its answer must be seen.
  useEffect(() => {
    if (!plan) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && plan.phase !== "applying") setPlan(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [plan]);

  useEffect(() => {
    void api("tool_surfaces", { cwd: null }).catch(() => undefined);
    void discoverProjects(api).then(setProjects);
  }, [api]);

  // The project whose servers the list shows.
  const scanned = useRef<string | null | undefined>(undefined);
  // Readings run side by side in the backend and may answer out of order: only the latest
  // one asked is shown, so a quick change of workspace never ends on an earlier one's list.
  const scanSeq = useRef(0);
  const rescan = async () => {
    const seq = ++scanSeq.current;
    const asked = project;
    try {
      const result = (await api("tools_scan_mcp", { cwd: asked })) as McpScan;
      if (seq !== scanSeq.current) return;
      scanned.current = asked;
      setScan(result);
      setScanError(null);
    } catch (e) {
      if (seq !== scanSeq.current) return;
      // A failed reading again keeps the list it would have replaced, and says so.
      if (scanned.current !== asked) setScan(null);
      setScanError(backendText(errorText(e)));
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
    setRefusal(null);
  };

  // The workspace chosen now, for answers that arrive after a change of it.
  const chosen = useRef(project);
  chosen.current = project;

  const preview = async (edits: McpEdit[], fromForm = false) => {
    setBusy(true);
    setMessage(null);
    setRefusal(null);
    setPlan(null);
    // The form's answer is told beside the form, where the user is.
    const say = (text: string) => (fromForm ? setRefusal({ field: null, text }) : setMessage(text));
    const asked = project;
    try {
      const report = (await api("tools_apply_mcp", {
        cwd: asked,
        edits,
        dryRun: true,
        stamps: [],
      })) as McpWriteReport;
      // A plan made for the workspace left meanwhile is not offered for the one chosen since.
      if (chosen.current !== asked) return;
      if (report.steps.length === 0) {
        setPlan(null);
        say(report.blocked.length > 0 ? reasonText(report.blocked[0].reason) : t("tools.nothingToDo"));
      } else {
        setPlan({ edits, report, fromForm, phase: "confirm", outcome: null });
      }
    } catch (e) {
      if (chosen.current === asked) say(backendText(errorText(e)));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!plan || plan.phase !== "confirm") return;
    setBusy(true);
    setPlan({ ...plan, phase: "applying" });
    let outcome: McpPlan["outcome"];
    try {
      const report = (await api("tools_apply_mcp", {
        cwd: project,
        edits: plan.edits,
        dryRun: false,
        stamps: plan.report.stamps,
      })) as McpWriteReport;
      if (!report.failed) outcome = { ok: true, text: t("tools.applied") };
      else if (report.failed.kind === "stale")
        outcome = { ok: false, text: t("tools.failedStale", { path: report.failed.path }) };
      else
        outcome = {
          ok: false,
          text: t("tools.failedWrite", { path: report.failed.path, detail: backendText(report.failed.detail ?? "") }),
        };
    } catch (e) {
      const text = errorText(e);
      outcome = isStalePreview(text)
        ? { ok: false, text: t("skills.change.stale"), detail: text }
        : { ok: false, text: t("skills.change.failed"), detail: backendText(text) };
    }
    // What was typed, a secret included, is not kept once it is saved.
    if (outcome.ok && plan.fromForm) setForm((f) => ({ agent: f.agent, ...EMPTY_FORM }));
    setPlan({ ...plan, phase: "done", outcome });
    setBusy(false);
    await rescan();
  };

  const submitPut = (e: Event) => {
    e.preventDefault();
    const problem = formProblem(form);
    if (problem) {
      setRefusal({ field: problem.field, text: t(problem.text) });
      formRef.current?.querySelector<HTMLElement>(`[name="${problem.field}"]`)?.focus();
      return;
    }
    void preview(
      [
        {
          agent: form.agent,
          name: form.name,
          op: "put",
          def: { transport: "stdio", command: form.command, args: parseLines(form.args), env: parseEnv(form.env) },
        },
      ],
      true,
    );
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
            <code class="cmd">{shownCommand(d.def)}</code>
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
          <select
            class="tools-project"
            value={project ?? ""}
            onChange={(e) => {
              const value = e.currentTarget.value;
              // The workspace shown stays the chosen one until the step is taken.
              e.currentTarget.value = project ?? "";
              leave(() => choose(value));
            }}
          >
            <option value="">{t("tools.noProject")}</option>
            {project && !projects.includes(project) && <option value={project}>{project}</option>}
            {projects.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </select>
        </label>
        <button
          class="icon close"
          onClick={() => leave(props.onClose)}
          title={t("tools.close")}
          aria-label={t("tools.close")}
        >
          <Icon name="close" />
        </button>
      </header>
      {scanError && (
        <p class={"tools-error" + (scan ? " read-again" : "")} role="alert">
          {scan ? t("tools.rescanFailed", { reason: scanError }) : scanError}
        </p>
      )}
      {message && (
        <p class="tools-message" role="status" ref={messageRef}>
          {message}
        </p>
      )}
      {/* A server being typed is shown even when the servers could not be read. */}
      {(scan || formWork(form)) && (
        <section class="mcp-panel">
          <h3>{t("tools.mcp")}</h3>
          {scan && (
            <>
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
                      {t(a.agent === "claude" ? "agent.claude" : "agent.codex")} ·{" "}
                      {t(`tools.scope.${s.scope}` as TextKey)} · <code>{s.path}</code> · {s.servers}
                      {s.error && <span class="error"> — {backendText(s.error)}</span>}
                    </li>
                  )),
                )}
              </ul>
              <ul class="mcp-entries">{scan.servers.map(entryRow)}</ul>
            </>
          )}
          <form class="mcp-form" onSubmit={submitPut} ref={formRef} noValidate>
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
              aria-invalid={refusal?.field === "name" || undefined}
              aria-describedby={refusal?.field === "name" ? "mcp-form-refusal" : undefined}
              onInput={(e) => {
                setForm({ ...form, name: e.currentTarget.value });
                if (refusal) setRefusal(null);
              }}
            />
            {refusal?.field === "name" && <FormRefusal text={refusal.text} />}
            <input
              name="command"
              placeholder={t("tools.command")}
              value={form.command}
              aria-invalid={refusal?.field === "command" || undefined}
              aria-describedby={refusal?.field === "command" ? "mcp-form-refusal" : undefined}
              onInput={(e) => {
                setForm({ ...form, command: e.currentTarget.value });
                if (refusal) setRefusal(null);
              }}
            />
            {refusal?.field === "command" && <FormRefusal text={refusal.text} />}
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
            {refusal && refusal.field === null && <FormRefusal text={refusal.text} />}
          </form>
        </section>
      )}
      <SkillsPanel api={api} kv={kv} project={project} />
      {plan && (
        <div class="change-backdrop">
          <div
            class="change-dialog mcp-confirm"
            role="dialog"
            aria-modal="true"
            aria-label={planTitle(plan)}
            data-phase={plan.phase}
          >
            <header>
              <h4>{planTitle(plan)}</h4>
            </header>
            <div class="change-body">
              <ul class="mcp-steps">
                {plan.report.steps.map((s, i) => (
                  <li key={i} class={"step" + (s.done ? " done" : "")}>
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
              {plan.outcome && (
                <div
                  class={"tools-message" + (plan.outcome.ok ? " ok" : " failed")}
                  role={plan.outcome.ok ? "status" : "alert"}
                >
                  <p>{plan.outcome.text}</p>
                  {plan.outcome.detail && <pre class="change-error">{plan.outcome.detail}</pre>}
                </div>
              )}
            </div>
            <footer>
              {plan.phase !== "done" ? (
                <>
                  <button
                    class="confirm primary"
                    ref={confirmRef}
                    disabled={plan.phase !== "confirm"}
                    onClick={() => void confirm()}
                  >
                    {t("tools.confirm")}
                  </button>
                  <button disabled={plan.phase !== "confirm"} onClick={() => setPlan(null)}>
                    {t("tools.cancel")}
                  </button>
                </>
              ) : (
                <>
                  {!plan.outcome?.ok && (
                    <button class="preview-again" onClick={() => void preview(plan.edits, plan.fromForm)}>
                      {t("skills.change.previewAgain")}
                    </button>
                  )}
                  <button class="close-change primary" onClick={() => setPlan(null)}>
                    {t("skills.change.close")}
                  </button>
                </>
              )}
            </footer>
          </div>
        </div>
      )}
    </div>
  );
}

function FormRefusal(props: { text: string }) {
  return (
    <p class="error-line form-refusal" id="mcp-form-refusal" role="alert">
      {props.text}
    </p>
  );
}
