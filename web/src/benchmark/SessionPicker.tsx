import { backendText } from "../i18n/backend";
import { formatDateTime } from "../i18n/dates";
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { TypedCall } from "../api";
import { errorText } from "../gate";
import type { Agent, ProjectInfo, SessionMeta } from "../model";
import {
  readProjectOrder,
  readProjectPrefs,
  readShowArchived,
  readShowInternal,
  SELECTABLE_AGENTS,
  type KeyValueStore,
} from "../prefs";
import { t } from "../i18n";
import { SessionPaging } from "../reader/paging";
import { orderProjects } from "../reader/projects";
import { Icon } from "../ui/icons";
import { TEXT } from "./texts";

// The sidebar's choices in a compact form: an agent, one of its projects in
// the user's order, and one of the project's sessions, loaded page by page
// with the same listing calls and flags as the reader.

const AGENT_LABEL: Record<Agent, string> = { claude: "Claude Code", codex: "Codex" };

function sessionText(s: SessionMeta): string {
  const when = s.modified ? formatDateTime(s.modified) : "";
  return when ? `${s.title} · ${when}` : s.title;
}

export function SessionPicker(props: {
  api: TypedCall;
  kv: KeyValueStore;
  name: string;
  agent: Agent;
  project: string | null;
  path: string | null;
  title: string | null;
  disabled: boolean;
  onChoose: (agent: Agent, project: string | null, session: SessionMeta | null) => void;
}) {
  const { api, kv, agent, project } = props;
  const flags = () => ({ includeCodexInternal: readShowInternal(kv), includeCodexArchived: readShowArchived(kv) });
  const [projects, setProjects] = useState<ProjectInfo[] | null>(null);
  const [projectsError, setProjectsError] = useState<string | null>(null);
  const paging = useRef(new SessionPaging()).current;
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  useEffect(() => {
    let current = true;
    setProjects(null);
    setProjectsError(null);
    api("list_projects", { agent, ...flags() })
      .then((list) => {
        if (!current || !alive.current) return;
        const marks = readProjectPrefs(kv)[agent];
        setProjects(orderProjects(Array.isArray(list) ? list : [], marks, readProjectOrder(kv)[agent]));
      })
      .catch((e) => current && alive.current && setProjectsError(errorText(e)));
    return () => void (current = false);
  }, [agent]);

  const loadPage = async (req: ReturnType<SessionPaging["next"]>) => {
    if (!req || paging.agent === null || paging.project === null) return;
    rerender(0);
    try {
      const page = await api("list_sessions", {
        agent: paging.agent as Agent,
        projectKey: paging.project,
        offset: req.offset,
        limit: req.limit,
        ...flags(),
      });
      paging.accept(req, page);
    } catch (e) {
      paging.fail(req, errorText(e));
    }
    if (alive.current) rerender(0);
  };

  useEffect(() => {
    void loadPage(paging.reset(project === null ? null : agent, project));
  }, [agent, project]);

  const sessions = paging.sessions;
  // The chosen session stays choosable while its page has not been loaded.
  const listed = useMemo(
    () => props.path === null || sessions.some((s) => s.path === props.path),
    [sessions.length, props.path],
  );

  return (
    <div class="bench-picker">
      <div class="bench-agents" role="radiogroup" aria-label={TEXT.agent}>
        {SELECTABLE_AGENTS.map((a) => (
          <button
            key={a}
            role="radio"
            aria-checked={agent === a}
            class={agent === a ? "on" : ""}
            disabled={props.disabled}
            onClick={() => agent !== a && props.onChoose(a, null, null)}
          >
            {AGENT_LABEL[a]}
          </button>
        ))}
      </div>
      <label>
        {TEXT.project}
        <select
          name={`${props.name}-project`}
          value={project ?? ""}
          disabled={props.disabled || projects === null}
          onChange={(e) => props.onChoose(agent, (e.target as HTMLSelectElement).value || null, null)}
        >
          <option value="">{projects === null && !projectsError ? TEXT.loading : TEXT.chooseProject}</option>
          {project !== null && projects !== null && !projects.some((p) => p.dirName === project) && (
            <option value={project}>{project}</option>
          )}
          {(projects ?? []).map((p) => (
            <option key={p.dirName} value={p.dirName} title={p.displayPath}>
              {p.displayPath} · {TEXT.sessionCount(p.sessionCount)}
            </option>
          ))}
        </select>
      </label>
      {projectsError && <div class="error-line">{t("bench.failed", { reason: backendText(projectsError) })}</div>}
      <label>
        {TEXT.session}
        <span class="bench-picker-row">
          <select
            name={`${props.name}-session`}
            value={props.path ?? ""}
            disabled={props.disabled || project === null}
            onChange={(e) => {
              const path = (e.target as HTMLSelectElement).value;
              props.onChoose(agent, project, sessions.find((s) => s.path === path) ?? null);
            }}
          >
            <option value="">{paging.loading && sessions.length === 0 ? TEXT.loading : TEXT.chooseSession}</option>
            {!listed && props.path !== null && <option value={props.path}>{props.title ?? props.path}</option>}
            {sessions.map((s) => (
              <option key={s.path} value={s.path}>
                {sessionText(s)}
              </option>
            ))}
          </select>
          {project !== null && !paging.complete && (
            <button
              class="icon"
              title={TEXT.moreSessions}
              aria-label={TEXT.moreSessions}
              disabled={props.disabled || paging.loading}
              onClick={() => void loadPage(paging.error ? paging.retry() : paging.next())}
            >
              {paging.loading ? <span class="spinner" aria-hidden="true" /> : <Icon name="down" />}
            </button>
          )}
        </span>
      </label>
      {paging.error && <div class="error-line">{t("bench.failed", { reason: backendText(paging.error) })}</div>}
    </div>
  );
}
