import { backendText } from "../i18n/backend";
import { formatDateTime } from "../i18n/dates";
import { Icon } from "../ui/icons";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { locale, t, tn } from "../i18n";
import type { Agent, ProjectInfo, SessionMeta } from "../model";
import { SELECTABLE_AGENTS } from "../prefs";
import type { ReaderStore } from "./store";
import { typedCall } from "../api";
import { historyHomes, type HistoryHomes } from "./homes";
import { GlobalSearchDialog, useSidebarFilter } from "../search/SearchUI";
import { VirtualList } from "../ui/VirtualList";
import "./reader.css";

/** A count as the page's language writes it. */
const formatCount = (n: number) => n.toLocaleString(locale() ?? "en");

/** A session row's height until it is drawn: its title, last prompt and figures. */
const SESSION_ROW_PX = 58;

function baseName(p: string): string {
  const parts = p.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? p;
}

function ProjectRow(props: { store: ReaderStore; p: ProjectInfo; selected: boolean; readOnly: (e: Event) => void }) {
  const { store, p } = props;
  const mark = store.marks[store.agent][p.dirName];
  return (
    <li class={"project" + (props.selected ? " selected" : "") + (mark ? " " + mark : "")}>
      <button
        class="project-main"
        onClick={() => store.selectProject(p.dirName)}
        title={p.displayPath}
        data-dir={p.dirName}
      >
        <span class="project-name">
          {mark === "pinned" && <Icon name="star" size={12} class="pin" />}
          {baseName(p.displayPath)}
        </span>
        <span class="project-path muted small">{p.displayPath}</span>
        <span class="muted small">
          {tn("sidebar.sessionCount", p.sessionCount)}
          {p.worktreeName ? " · " + t("project.worktree", { name: p.worktreeName }) : ""}
          {!p.exists ? " · " + t("project.missing") : ""}
        </span>
      </button>
      <span class="project-tools">
        <button
          class="icon"
          title={mark === "pinned" ? t("project.unpin") : t("project.pin")}
          aria-label={mark === "pinned" ? t("project.unpin") : t("project.pin")}
          onClick={() => store.markProject(p.dirName, mark === "pinned" ? null : "pinned")}
        >
          <Icon name="pin" />
        </button>
        <button
          class="icon"
          title={mark === "sunk" ? t("project.unsink") : t("project.sink")}
          aria-label={mark === "sunk" ? t("project.unsink") : t("project.sink")}
          onClick={() => store.markProject(p.dirName, mark === "sunk" ? null : "sunk")}
        >
          <Icon name="sink" />
        </button>
        <button
          class="icon"
          title={t("project.moveUp")}
          aria-label={t("project.moveUp")}
          onClick={() => store.moveProject(p.dirName, -1)}
        >
          <Icon name="up" />
        </button>
        <button
          class="icon"
          title={t("project.moveDown")}
          aria-label={t("project.moveDown")}
          onClick={() => store.moveProject(p.dirName, 1)}
        >
          <Icon name="down" />
        </button>
        <button class="icon ro" title={t("project.edit")} aria-label={t("project.edit")} onClick={props.readOnly}>
          <Icon name="edit" />
        </button>
      </span>
    </li>
  );
}

function SessionRow(props: {
  store: ReaderStore;
  s: SessionMeta;
  active: boolean;
  observer: IntersectionObserver | null;
}) {
  const { store, s } = props;
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !props.observer) return;
    props.observer.observe(el);
    return () => props.observer?.unobserve(el);
  }, [props.observer]);
  // A row already asked about is asked again when its session changed.
  useEffect(() => {
    if (store.rowInfoOf(s.path)) store.rowVisible(s);
  }, [s.modified, s.size]);
  const info = store.rowInfoOf(s.path);
  return (
    <li ref={ref} class={"session" + (props.active ? " active" : "")} data-path={s.path}>
      <button onClick={() => store.openSession(s)} title={s.title}>
        <span class="session-title">{s.title}</span>
        {info?.lastPrompt && <span class="session-sub muted small">{info.lastPrompt}</span>}
        <span class="session-meta muted small">
          {s.modified ? formatDateTime(s.modified) : ""} · {tn("session.messages", s.messageCount)}
          {info?.usage ? " · " + tn("session.tokens", info.usage.total) : ""}
          {s.codexArchived ? " · " + t("session.archived") : ""}
          {s.codexForkedFrom ? " · " + t("session.fork") : ""}
        </span>
      </button>
    </li>
  );
}

/** Nothing was found: say where the page looked and what moves those places. */
function NoProjects(props: { store: ReaderStore }) {
  const [homes, setHomes] = useState<HistoryHomes | null>(null);
  useEffect(() => {
    let live = true;
    typedCall(props.store.call)("tool_surfaces", { cwd: null }).then(
      (answer) => live && setHomes(historyHomes(answer)),
      () => live && setHomes(historyHomes(null)),
    );
    return () => {
      live = false;
    };
  }, [props.store]);
  const rows: [Agent, string | null][] = [
    ["claude", homes?.claude ?? null],
    ["codex", homes?.codex ?? null],
  ];
  return (
    <li class="no-projects pad">
      <div class="muted">{t("sidebar.noProjects")}</div>
      {homes && (
        <>
          <div class="small">{t("sidebar.lookedIn")}</div>
          <ul class="homes small">
            {rows.map(([agent, path]) => (
              <li key={agent} data-agent={agent} class={agent === props.store.agent ? "current" : undefined}>
                <strong>{t(agent === "claude" ? "agent.claude" : "agent.codex")}</strong>{" "}
                <code>{path ?? t("sidebar.home.unknown")}</code>
                <div class="muted">{t(agent === "claude" ? "sidebar.home.claude" : "sidebar.home.codex")}</div>
              </li>
            ))}
          </ul>
        </>
      )}
    </li>
  );
}

export function Sidebar(props: { store: ReaderStore; readOnly: (e: Event) => void }) {
  const { store } = props;
  const listRef = useRef<HTMLDivElement>(null);
  const paging = store.paging;
  const sessions = paging.sessions;

  const byPath = useRef(new Map<string, SessionMeta>());
  byPath.current = new Map(sessions.map((s) => [s.path, s]));
  const observer = useMemo(() => {
    if (typeof IntersectionObserver === "undefined") return null;
    return new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          const meta = byPath.current.get((e.target as HTMLElement).dataset.path ?? "");
          if (meta) store.rowVisible(meta);
        }
      },
      { root: null },
    );
  }, [store]);
  useEffect(() => () => observer?.disconnect(), [observer]);

  // Infinite scroll: ask for more when the end of the list is near, including
  // when the loaded rows do not fill the list yet (the list says so), or there
  // are none yet.
  const maybeMore = () => {
    const el = listRef.current;
    if (!el || el.hidden) return;
    store.loadMore();
  };
  useEffect(() => {
    if (sessions.length === 0) maybeMore();
  }, [sessions.length, paging.total, paging.loading]);

  const active = store.currentLayout();
  const activeTab = active.panes[active.activePane]?.active ?? null;
  const activePath = activeTab ? store.tabs.get(activeTab)?.path : null;
  const projects = store.orderedProjects();
  const filter = useSidebarFilter(store);
  const [searchOpen, setSearchOpen] = useState(false);

  return (
    <aside class="sidebar" style={{ width: store.sidebarWidth + "px" }}>
      <div class="sidebar-top">
        <div class="agents" role="tablist" aria-label={t("sidebar.agents")}>
          {SELECTABLE_AGENTS.map((a: Agent) => (
            <button
              key={a}
              role="tab"
              aria-selected={store.agent === a}
              class={store.agent === a ? "on" : ""}
              onClick={() => store.selectAgent(a)}
              data-agent={a}
            >
              {t(a === "claude" ? "agent.claude" : "agent.codex")}
            </button>
          ))}
        </div>
        <button
          class="icon search-open"
          title={t("search.global")}
          aria-label={t("search.global")}
          onClick={() => setSearchOpen(true)}
        >
          <Icon name="search" />
        </button>
        <button
          class="icon"
          title={t("sidebar.refresh")}
          aria-label={t("sidebar.refresh")}
          onClick={() => void store.loadProjects()}
        >
          <Icon name="refresh" />
        </button>
      </div>
      <h3 class="section">{t("sidebar.projects")}</h3>
      <ul class="projects">
        {store.projectsLoading && !store.projects && <li class="muted pad">{t("sidebar.loading")}</li>}
        {store.projectsError && (
          <li class="error-line pad" role="alert">
            {backendText(store.projectsError)}
          </li>
        )}
        {store.projects && projects.length === 0 && !store.projectsError && <NoProjects store={store} />}
        {projects.map((p) => (
          <ProjectRow
            key={p.dirName}
            store={store}
            p={p}
            selected={p.dirName === store.project}
            readOnly={props.readOnly}
          />
        ))}
      </ul>
      <h3 class="section">
        {t("sidebar.sessions")}
        {paging.total !== null && (
          <span class="muted small">
            {" "}
            {t("sidebar.loadedOf", { loaded: formatCount(sessions.length), total: formatCount(paging.total) })}
          </span>
        )}
      </h3>
      {filter.input}
      {filter.active && filter.results}
      {/* A project may hold more sessions than an engine paints rows of: the list draws
          those in sight (ui/VirtualList), and what it says of its loading follows it. */}
      <div class="sessions" ref={listRef} hidden={filter.active}>
        {store.project === null && <div class="muted pad">{t("sidebar.selectProject")}</div>}
        {sessions.length > 0 && (
          <VirtualList
            class="session-list"
            count={sessions.length}
            resetKey={`${store.agent}|${store.project}`}
            estimate={() => SESSION_ROW_PX}
            rowKey={(i) => sessions[i].path}
            renderRow={(i) => (
              <SessionRow store={store} s={sessions[i]} active={sessions[i].path === activePath} observer={observer} />
            )}
            onNearEnd={maybeMore}
          />
        )}
        {paging.loading && <div class="muted pad">{t("sidebar.loading")}</div>}
        {paging.error && (
          <div class="pad">
            <div class="error-line" role="alert">
              {backendText(paging.error)}
            </div>
            <button onClick={() => store.retrySessions()}>{t("sidebar.retry")}</button>
          </div>
        )}
        {store.project !== null && paging.complete && sessions.length === 0 && (
          <div class="muted pad">{t("sidebar.noSessions")}</div>
        )}
      </div>
      {searchOpen && <GlobalSearchDialog store={store} onClose={() => setSearchOpen(false)} />}
    </aside>
  );
}
