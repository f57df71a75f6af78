import { MISSED_EVENT } from "../bridge";
import { errorText } from "../gate";
import { typedCall, type TypedCall } from "../api";
import { checkTranscript, sameDigest, type Agent, type ProjectInfo, type SessionMeta } from "../model";
import {
  KEYS,
  MAX_PANES,
  readNav,
  readProjectOrder,
  readProjectPrefs,
  readSavedLayouts,
  readSavedTabs,
  readShowArchived,
  readShowInternal,
  writeJson,
  writeNav,
  type KeyValueStore,
  type NavPref,
  type ProjectMark,
  type ProjectOrder,
  type ProjectPrefs,
  type SavedLayout,
} from "../prefs";
import { SessionPaging, type PageRequest } from "./paging";
import { moveProject, orderProjects } from "./projects";
import { SessionRows } from "./rows";
import {
  ctxKey,
  emptyLayout,
  tabId,
  type AppendPayload,
  type Layout,
  type MessageFocus,
  type Pane,
  type RowInfo,
  type Tab,
} from "./tabs";
import { tabsToTrim } from "./trim";

export type { Layout, Pane, RowInfo, Tab } from "./tabs";

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;
export type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

/** State of the session reader: sidebar, paging, tabs and panes. Screens
 * render from it and call its methods; it talks to the backend only through
 * the gated call function it is given. */
export class ReaderStore {
  agent: Agent;
  project: string | null;
  sidebarWidth: number;
  projects: ProjectInfo[] | null = null;
  projectsError: string | null = null;
  projectsLoading = false;
  paging = new SessionPaging();
  tabs = new Map<string, Tab>();
  layouts = new Map<string, Layout>();
  marks: ProjectPrefs;
  order: ProjectOrder;
  notice: string | null = null;

  private readonly rows: SessionRows;
  private projectsSeq = 0;
  private listeners = new Set<() => void>();
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly api: TypedCall;

  constructor(
    readonly call: Call,
    private readonly store: KeyValueStore,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.api = typedCall(call);
    this.rows = new SessionRows(
      this.api,
      this.paging,
      () => this.listFlags(),
      () => this.changed(),
    );
    const nav = readNav(store);
    this.agent = nav.agent;
    this.project = nav.dir;
    this.sidebarWidth = nav.sidebarWidth;
    this.marks = readProjectPrefs(store);
    this.order = readProjectOrder(store);
    this.restoreTabs();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  // ---------- navigation ----------

  private saveNav(): void {
    const nav: NavPref = { agent: this.agent, dir: this.project, sidebarWidth: this.sidebarWidth };
    writeNav(this.store, nav);
  }

  setSidebarWidth(w: number): void {
    this.sidebarWidth = w;
    this.saveNav();
    this.sidebarWidth = readNav(this.store).sidebarWidth;
    this.changed();
  }

  private listFlags() {
    return {
      includeCodexInternal: readShowInternal(this.store),
      includeCodexArchived: readShowArchived(this.store),
    };
  }

  /** Loads the project list of the current agent; forgets a remembered
   * project that is no longer listed, and opens the remembered one. */
  async loadProjects(): Promise<void> {
    const seq = ++this.projectsSeq;
    const agent = this.agent;
    this.projectsLoading = true;
    this.projectsError = null;
    this.changed();
    try {
      const list = await this.api("list_projects", { agent, ...this.listFlags() });
      if (seq !== this.projectsSeq || agent !== this.agent) return;
      this.projects = Array.isArray(list) ? list : [];
      this.projectsLoading = false;
      if (this.project !== null && !this.projects.some((p) => p.dirName === this.project)) {
        this.project = null;
        this.saveNav();
        this.paging.reset(null, null);
      }
      if (this.project !== null) {
        // The open project's sessions may have changed as well: its first page is read again.
        if (this.paging.project !== this.project || this.paging.agent !== this.agent) this.startPaging();
        else this.refreshPaging();
      }
      this.loadShownTabs();
      this.changed();
    } catch (e) {
      if (seq !== this.projectsSeq || agent !== this.agent) return;
      this.projectsLoading = false;
      this.projectsError = errorText(e);
      this.changed();
    }
  }

  /** The tabs on screen are about to be hidden: remember when they were last seen. */
  private hideShown(): void {
    const now = this.now();
    for (const id of this.shownIds()) {
      const t = this.tabs.get(id);
      if (t) t.lastShown = now;
    }
  }

  selectAgent(agent: Agent): void {
    if (agent === this.agent) return;
    this.hideShown();
    this.agent = agent;
    this.project = null;
    this.projects = null;
    this.paging.reset(null, null);
    this.saveNav();
    this.changed();
    void this.loadProjects();
  }

  selectProject(dirName: string): void {
    if (dirName === this.project && this.paging.project === dirName) return;
    if (dirName !== this.project) this.hideShown();
    this.project = dirName;
    this.saveNav();
    this.startPaging();
    this.loadShownTabs();
  }

  orderedProjects(): ProjectInfo[] {
    return orderProjects(this.projects ?? [], this.marks[this.agent], this.order[this.agent]);
  }

  markProject(dirName: string, mark: ProjectMark | null): void {
    const per = { ...this.marks[this.agent] };
    if (mark) per[dirName] = mark;
    else delete per[dirName];
    this.marks = { ...this.marks, [this.agent]: per };
    writeJson(this.store, KEYS.projectPrefs, this.marks);
    this.changed();
  }

  moveProject(dirName: string, delta: -1 | 1): void {
    const names = moveProject(this.orderedProjects(), this.marks[this.agent], dirName, delta);
    this.order = { ...this.order, [this.agent]: names };
    writeJson(this.store, KEYS.projectOrder, this.order);
    this.changed();
  }

  // ---------- session list ----------

  private startPaging(): void {
    const req = this.paging.reset(this.agent, this.project);
    this.changed();
    if (req) void this.fetchPage(req);
  }

  private refreshPaging(): void {
    const req = this.paging.refresh();
    this.changed();
    if (req) void this.fetchPage(req);
  }

  /** Asks for the next page when the end of the list was reached. */
  loadMore(): void {
    const req = this.paging.next();
    if (req) {
      this.changed();
      void this.fetchPage(req);
    }
  }

  retrySessions(): void {
    const req = this.paging.retry();
    if (req) {
      this.changed();
      void this.fetchPage(req);
    }
  }

  private async fetchPage(req: PageRequest): Promise<void> {
    const { agent, project } = this.paging;
    // A page is only ever asked for a chosen agent and project.
    if ((agent !== "claude" && agent !== "codex") || project === null) return;
    try {
      const page = await this.api("list_sessions", {
        agent,
        projectKey: project,
        offset: req.offset,
        limit: req.limit,
        ...this.listFlags(),
      });
      if (this.paging.accept(req, { total: Number(page?.total ?? 0), sessions: page?.sessions ?? [] })) this.changed();
    } catch (e) {
      if (this.paging.fail(req, errorText(e))) this.changed();
    }
  }

  /** How long a growing session's row waits before asking again, so that a
   * burst of appends costs one listing and one usage call. */
  get rowRefreshMs(): number {
    return this.rows.refreshMs;
  }
  set rowRefreshMs(ms: number) {
    this.rows.refreshMs = ms;
  }

  rowInfoOf(path: string): RowInfo | undefined {
    return this.rows.infoOf(this.agent, path);
  }

  /** A session row came into view (see SessionRows.visible). */
  rowVisible(meta: SessionMeta): void {
    this.rows.visible(this.agent, meta);
  }

  // ---------- tabs and panes ----------

  currentLayout(): Layout {
    if (this.project === null) return emptyLayout();
    const key = ctxKey(this.agent, this.project);
    let l = this.layouts.get(key);
    if (!l) {
      l = emptyLayout();
      this.layouts.set(key, l);
    }
    return l;
  }

  private shownIds(): Set<string> {
    const ids = new Set<string>();
    if (this.project === null) return ids;
    const l = this.layouts.get(ctxKey(this.agent, this.project));
    if (l) for (const p of l.panes) if (p.active) ids.add(p.active);
    return ids;
  }

  private restoreTabs(): void {
    for (const s of readSavedTabs(this.store)) {
      this.tabs.set(tabId(s.agent, s.path), this.newTab(s.agent, s.project, s.path, s.title));
    }
    const saved = readSavedLayouts(this.store);
    for (const [key, layout] of Object.entries(saved)) {
      const sep = key.indexOf(":");
      if (sep < 0) continue;
      const agent = key.slice(0, sep) as Agent;
      if (agent !== "claude" && agent !== "codex") continue;
      const panes = layout.panes.map((p) => {
        const tabs = p.tabs.map((path) => tabId(agent, path)).filter((id) => this.tabs.has(id));
        const active = p.active ? tabId(agent, p.active) : null;
        return { tabs, active: active && tabs.includes(active) ? active : (tabs[0] ?? null) };
      });
      this.layouts.set(key, { panes, activePane: layout.activePane });
    }
  }

  private saveTabs(): void {
    const inLayouts = new Set<string>();
    const layouts: Record<string, SavedLayout> = {};
    for (const [key, l] of this.layouts) {
      if (l.panes.every((p) => p.tabs.length === 0)) continue;
      for (const p of l.panes) for (const id of p.tabs) inLayouts.add(id);
      layouts[key] = {
        panes: l.panes.map((p) => ({
          tabs: p.tabs.map((id) => this.tabs.get(id)!.path),
          active: p.active ? this.tabs.get(p.active)!.path : null,
        })),
        activePane: l.activePane,
      };
    }
    const tabs = [...this.tabs.values()]
      .filter((t) => inLayouts.has(t.id))
      .map((t) => ({ agent: t.agent, project: t.project, path: t.path, title: t.title }));
    writeJson(this.store, KEYS.savedViewTabs, tabs);
    writeJson(this.store, KEYS.savedLayouts, layouts);
  }

  private newTab(agent: Agent, project: string, path: string, title: string): Tab {
    return {
      id: tabId(agent, path),
      agent,
      project,
      path,
      title,
      messages: null,
      digest: null,
      loading: false,
      error: null,
      lastShown: this.now(),
      readSeq: 0,
      forced: false,
      gone: false,
      partial: false,
      leftOut: 0,
      grown: false,
      version: 0,
      unfollowed: false,
      follows: 0,
      scrollTop: 0,
      focus: null,
    };
  }

  /** Opens a session in the active pane, or focuses its existing tab; with `focus`, at that
   * message once it is shown. */
  openSession(meta: SessionMeta, focus?: MessageFocus): void {
    if (this.project === null) return;
    const layout = this.currentLayout();
    const id = tabId(this.agent, meta.path);
    let tab = this.tabs.get(id);
    if (!tab) {
      tab = this.newTab(this.agent, this.project, meta.path, meta.title);
      this.tabs.set(id, tab);
    } else {
      tab.title = meta.title;
    }
    tab.focus = focus ?? null;
    const holder = layout.panes.findIndex((p) => p.tabs.includes(id));
    if (holder >= 0) {
      layout.activePane = holder;
    } else {
      layout.panes[layout.activePane].tabs.push(id);
    }
    this.focusTab(layout.activePane, id);
    // Opening from the list always asks again; an unchanged answer keeps
    // what is drawn (same count and digest).
    if (!tab.loading) void this.readTab(tab);
  }

  focusTab(paneIndex: number, id: string): void {
    const layout = this.currentLayout();
    const pane = layout.panes[paneIndex];
    if (!pane || !pane.tabs.includes(id)) return;
    const before = pane.active;
    pane.active = id;
    layout.activePane = paneIndex;
    const t = this.tabs.get(id)!;
    const now = this.now();
    t.lastShown = now;
    if (before && before !== id) {
      const old = this.tabs.get(before);
      if (old) old.lastShown = now;
    }
    this.saveTabs();
    this.changed();
    if (t.messages === null && !t.loading) void this.readTab(t);
  }

  closeTab(paneIndex: number, id: string): void {
    const layout = this.currentLayout();
    const pane = layout.panes[paneIndex];
    if (!pane) return;
    const i = pane.tabs.indexOf(id);
    if (i < 0) return;
    pane.tabs.splice(i, 1);
    if (pane.active === id) pane.active = pane.tabs[Math.min(i, pane.tabs.length - 1)] ?? null;
    if (!this.isInAnyLayout(id)) this.tabs.delete(id);
    if (pane.tabs.length === 0 && layout.panes.length > 1) {
      layout.panes.splice(paneIndex, 1);
      layout.activePane = Math.min(layout.activePane, layout.panes.length - 1);
    }
    this.saveTabs();
    this.changed();
    if (pane.active) this.ensureLoaded(pane.active);
  }

  private isInAnyLayout(id: string): boolean {
    for (const l of this.layouts.values()) for (const p of l.panes) if (p.tabs.includes(id)) return true;
    return false;
  }

  /** Adds a pane holding the active tab's session (up to three panes). */
  splitPane(): void {
    const layout = this.currentLayout();
    if (layout.panes.length >= MAX_PANES) return;
    const src = layout.panes[layout.activePane];
    const id = src.active;
    const pane: Pane = { tabs: [], active: null };
    if (id && src.tabs.length > 1) {
      src.tabs.splice(src.tabs.indexOf(id), 1);
      src.active = src.tabs[0] ?? null;
      pane.tabs.push(id);
      pane.active = id;
    }
    layout.panes.push(pane);
    layout.activePane = layout.panes.length - 1;
    this.saveTabs();
    this.changed();
    if (src.active) this.ensureLoaded(src.active);
  }

  closePane(paneIndex: number): void {
    const layout = this.currentLayout();
    if (layout.panes.length <= 1) return;
    const [gone] = layout.panes.splice(paneIndex, 1);
    const target = layout.panes[Math.max(0, paneIndex - 1)];
    for (const id of gone.tabs) if (!target.tabs.includes(id)) target.tabs.push(id);
    if (!target.active) target.active = target.tabs[0] ?? null;
    layout.activePane = Math.min(layout.activePane, layout.panes.length - 1);
    this.saveTabs();
    this.changed();
  }

  /** Moves a tab to the next pane (creating one if needed). */
  moveTab(paneIndex: number, id: string): void {
    const layout = this.currentLayout();
    if (layout.panes.length === 1) {
      if (layout.panes[0].tabs.length < 2) return;
      layout.panes.push({ tabs: [], active: null });
    }
    const from = layout.panes[paneIndex];
    const toIndex = (paneIndex + 1) % layout.panes.length;
    const to = layout.panes[toIndex];
    from.tabs.splice(from.tabs.indexOf(id), 1);
    if (from.active === id) from.active = from.tabs[0] ?? null;
    to.tabs.push(id);
    to.active = id;
    layout.activePane = toIndex;
    if (from.tabs.length === 0 && layout.panes.length > 1) {
      layout.panes.splice(paneIndex, 1);
      layout.activePane = layout.panes.indexOf(to);
    }
    this.saveTabs();
    this.changed();
    if (from.active) this.ensureLoaded(from.active);
  }

  setActivePane(paneIndex: number): void {
    const layout = this.currentLayout();
    if (paneIndex === layout.activePane || !layout.panes[paneIndex]) return;
    layout.activePane = paneIndex;
    this.saveTabs();
    this.changed();
  }

  private ensureLoaded(id: string): void {
    const t = this.tabs.get(id);
    if (!t) return;
    t.lastShown = this.now();
    if (t.messages === null && !t.loading) void this.readTab(t);
  }

  /** Loads what the current layout shows (after start or a project switch). */
  loadShownTabs(): void {
    for (const id of this.shownIds()) this.ensureLoaded(id);
  }

  reloadTab(id: string): void {
    const t = this.tabs.get(id);
    if (t && !t.loading) void this.readTab(t);
  }

  /** Reads a session. The answer replaces the tab's messages when it had none
   * or when the count or digest changed; a failure goes to the error line. */
  async readTab(t: Tab, forced = false): Promise<void> {
    const seq = ++t.readSeq;
    t.loading = true;
    t.forced = forced;
    this.changed();
    try {
      const raw: unknown = await this.api("read_session", { agent: t.agent, path: t.path });
      if (seq !== t.readSeq) return;
      const tr = checkTranscript(raw, t.agent);
      const digest = Array.isArray(tr.watchDigest) ? tr.watchDigest : null;
      if (t.messages === null || t.messages.length !== tr.messages.length || !sameDigest(t.digest, digest)) {
        t.messages = tr.messages;
        t.version++;
      }
      t.digest = digest;
      t.partial = tr.partial === true;
      t.leftOut = t.partial && typeof tr.leftOut === "number" ? tr.leftOut : 0;
      t.grown = false;
      t.error = null;
      t.gone = false;
    } catch (e) {
      if (seq !== t.readSeq) return;
      t.error = errorText(e);
    }
    t.loading = false;
    t.forced = false;
    this.changed();
  }

  // ---------- change events of open sessions ----------

  /** Registers the handlers of the three session change events. */
  listenSessionEvents(listen: Listen): () => void {
    const offs = [
      listen("session:append", (p) => this.onAppend(p as AppendPayload)),
      listen("session:reset", (p) => this.onReset(p as { path: string })),
      listen("session:gone", (p) => this.onGone(p as { path: string })),
      listen(MISSED_EVENT, () => this.onMissed()),
    ];
    return () => offs.forEach((off) => off());
  }

  private tabsShowing(path: unknown): Tab[] {
    return [...this.tabs.values()].filter((t) => t.path === path && (t.messages !== null || t.loading));
  }

  /** New messages are taken over only when they continue exactly what the tab
   * holds; anything else is read again in full. */
  onAppend(p: AppendPayload): void {
    if (!p || typeof p !== "object") return;
    const grown = p.grown === true;
    for (const t of this.tabsShowing(p.path)) {
      const held = t.messages;
      if (grown) {
        // A session shown in part is not read again as it grows: the tab says so instead.
        if (held !== null && t.partial) {
          t.grown = true;
          continue;
        }
        // Each growth is announced: one read of the whole file at a time is enough.
        if (!(t.loading && t.forced)) void this.readTab(t, true);
        continue;
      }
      if (
        !t.loading &&
        !t.forced &&
        held !== null &&
        Array.isArray(p.messages) &&
        p.startIndex === held.length &&
        sameDigest(p.previousWatchDigest, t.digest)
      ) {
        t.messages = held.concat(p.messages);
        t.digest = Array.isArray(p.watchDigest) ? p.watchDigest : null;
        if (p.partial === true) t.partial = true;
      } else {
        void this.readTab(t, true);
      }
    }
    // Each growth of a session shown in part is announced, unread: its row takes the
    // listing's figures, not a sum of the whole file's tokens each time.
    this.rows.scheduleRefresh(p.path, !grown);
    this.changed();
  }

  onReset(p: { path: string }): void {
    for (const t of this.tabsShowing(p?.path)) void this.readTab(t, true);
    this.rows.scheduleRefresh(p?.path);
  }

  /** The event stream lost messages for good: any of them may have changed a session
   * a tab shows, so each is read afresh. */
  onMissed(): void {
    for (const t of this.tabs.values()) {
      if (t.messages === null && !t.loading) continue;
      void this.readTab(t, true);
      this.rows.scheduleRefresh(t.path);
    }
  }

  /** The tabs of a vanished session keep their content and carry the notice
   * (drawn with the tab, with its Reload action) until a read succeeds. */
  onGone(p: { path: string }): void {
    for (const t of this.tabs.values()) if (t.path === p?.path) t.gone = true;
    this.changed();
  }

  /** Drops the messages of hidden tabs beyond the 8 most recently shown or
   * hidden for 10 minutes; they are read again when shown. */
  trim(): void {
    const shown = this.shownIds();
    const now = this.now();
    for (const id of shown) {
      const t = this.tabs.get(id);
      if (t) t.lastShown = now;
    }
    const victims = tabsToTrim(
      [...this.tabs.values()].map((t) => ({
        id: t.id,
        loaded: t.messages !== null,
        shown: shown.has(t.id),
        lastShown: t.lastShown,
      })),
      now,
    );
    for (const id of victims) {
      const t = this.tabs.get(id)!;
      t.messages = null;
      t.digest = null;
      t.readSeq++;
      t.loading = false;
      t.version++;
    }
    if (victims.length) this.changed();
  }

  /** Says whether a tab lost the live watch to another page. */
  setUnfollowed(id: string, on: boolean): void {
    const t = this.tabs.get(id);
    if (!t || t.unfollowed === on) return;
    t.unfollowed = on;
    this.changed();
  }

  /** Reads the tab's session afresh and asks for its live watch again. */
  followAgain(id: string): void {
    const t = this.tabs.get(id);
    if (!t) return;
    t.follows++;
    if (!t.loading) void this.readTab(t, true);
    else this.changed();
  }

  /** Shows a failure that concerns a tab (the live watch) in its error line. */
  showTabError(id: string, text: string): void {
    const t = this.tabs.get(id);
    if (!t) return;
    t.error = text;
    this.changed();
  }

  // ---------- notices ----------

  showNotice(text: string): void {
    this.notice = text;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => {
      this.notice = null;
      this.changed();
    }, 4000);
    this.changed();
  }

  clearNotice(): void {
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.notice = null;
    this.changed();
  }

  /** The tab's focus has been brought into sight (or could not be): it is not again. */
  focusShown(id: string): void {
    const t = this.tabs.get(id);
    if (t) t.focus = null;
  }

  setTabScroll(id: string, top: number): void {
    const t = this.tabs.get(id);
    if (t) t.scrollTop = top;
  }

  listingChanged(): void {
    // The Codex listing flags changed: the projects and the open project's first page are listed again.
    void this.loadProjects();
  }
}
