// Preferences kept in the web view's local storage. A missing, unreadable or
// out-of-range value always means the default; nothing here throws.

import type { Agent } from "./model";

export const KEYS = {
  nav: "fennelwick:reader:nav",
  projectOrder: "fennelwick:reader:projectOrder",
  projectPrefs: "fennelwick:reader:projectPrefs",
  savedViewTabs: "savedViewTabs:v1",
  savedLayouts: "savedLayouts:v1",
  codexShowInternal: "codexShowInternalSessions:v1",
  codexShowArchived: "codexShowArchivedSessions:v1",
  lang: "lang",
  theme: "theme",
  showToolCalls: "showToolCalls:v1",
  showThinking: "showThinking:v1",
  fontScale: "fontScale:v1",
  chatSpacing: "chatSpacing:v1",
  statsScope: "statsScope:v1",
  statsRange: "statsRange:v1",
} as const;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserStore(): KeyValueStore {
  try {
    if (typeof localStorage !== "undefined") return localStorage;
  } catch {
    // storage disabled: fall through to a memory store
  }
  return memoryStore();
}

export function memoryStore(init: Record<string, string> = {}): KeyValueStore {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k) => (m.has(k) ? (m.get(k) as string) : null),
    setItem: (k, v) => void m.set(k, String(v)),
    removeItem: (k) => void m.delete(k),
  };
}

function readJson(store: KeyValueStore, key: string): unknown {
  let raw: string | null;
  try {
    raw = store.getItem(key);
  } catch {
    return undefined;
  }
  if (raw == null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): void {
  try {
    store.setItem(key, JSON.stringify(value));
  } catch {
    // quota or disabled storage: the preference is simply not remembered
  }
}

export function writeText(store: KeyValueStore, key: string, value: string): void {
  try {
    store.setItem(key, value);
  } catch {
    // see writeJson
  }
}

export function readText(store: KeyValueStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const SELECTABLE_AGENTS: readonly Agent[] = ["claude", "codex"];

export function isSelectableAgent(v: unknown): v is Agent {
  return v === "claude" || v === "codex";
}

// ---- navigation ----

export const SIDEBAR_MIN = 190;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_DEFAULT = 280;

export interface NavPref {
  agent: Agent;
  dir: string | null;
  sidebarWidth: number;
}

export function clampSidebar(w: unknown): number {
  if (typeof w !== "number" || !Number.isFinite(w)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(w)));
}

export function readNav(store: KeyValueStore): NavPref {
  const v = readJson(store, KEYS.nav);
  const r = isRecord(v) ? v : {};
  return {
    agent: isSelectableAgent(r.agent) ? r.agent : "claude",
    dir: typeof r.dir === "string" && r.dir !== "" ? r.dir : null,
    sidebarWidth: clampSidebar(r.sidebarWidth),
  };
}

export function writeNav(store: KeyValueStore, nav: NavPref): void {
  writeJson(store, KEYS.nav, { agent: nav.agent, dir: nav.dir, sidebarWidth: clampSidebar(nav.sidebarWidth) });
}

// ---- project list preferences ----

export type ProjectMark = "pinned" | "sunk";
export type ProjectPrefs = Record<Agent, Record<string, ProjectMark>>;
export type ProjectOrder = Record<Agent, string[]>;

export function readProjectPrefs(store: KeyValueStore): ProjectPrefs {
  const v = readJson(store, KEYS.projectPrefs);
  const out: ProjectPrefs = { claude: {}, codex: {} };
  if (!isRecord(v)) return out;
  for (const agent of SELECTABLE_AGENTS) {
    const per = v[agent];
    if (!isRecord(per)) continue;
    for (const [dir, mark] of Object.entries(per)) {
      if (mark === "pinned" || mark === "sunk") out[agent][dir] = mark;
    }
  }
  return out;
}

export function readProjectOrder(store: KeyValueStore): ProjectOrder {
  const v = readJson(store, KEYS.projectOrder);
  const out: ProjectOrder = { claude: [], codex: [] };
  if (!isRecord(v)) return out;
  for (const agent of SELECTABLE_AGENTS) {
    const list = v[agent];
    if (!Array.isArray(list)) continue;
    const seen = new Set<string>();
    for (const d of list) {
      if (typeof d === "string" && !seen.has(d)) {
        seen.add(d);
        out[agent].push(d);
      }
    }
  }
  return out;
}

// ---- Codex listing flags ----

/** Codex-internal sessions are listed only when the preference is "1". */
export function readShowInternal(store: KeyValueStore): boolean {
  return readText(store, KEYS.codexShowInternal) === "1";
}

/** Archived Codex sessions are listed unless the preference is "0". */
export function readShowArchived(store: KeyValueStore): boolean {
  return readText(store, KEYS.codexShowArchived) !== "0";
}

// ---- theme ----

export const THEMES = ["light", "dark", "system", "codex", "dracula"] as const;
export type Theme = (typeof THEMES)[number];

export function parseTheme(v: string | null): Theme {
  return (THEMES as readonly string[]).includes(v ?? "") ? (v as Theme) : "system";
}

export function readTheme(store: KeyValueStore): Theme {
  return parseTheme(readText(store, KEYS.theme));
}

// ---- display preferences ----

export const FONT_SCALE_MIN = 0.8;
export const FONT_SCALE_MAX = 1.6;

export function parseFontScale(v: unknown): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return 1;
  return Math.min(FONT_SCALE_MAX, Math.max(FONT_SCALE_MIN, v));
}

export const SPACINGS = ["compact", "normal", "relaxed"] as const;
export type Spacing = (typeof SPACINGS)[number];

export function parseSpacing(v: unknown): Spacing {
  return (SPACINGS as readonly unknown[]).includes(v) ? (v as Spacing) : "normal";
}

export interface DisplayPrefs {
  showToolCalls: boolean;
  showThinking: boolean;
  fontScale: number;
  spacing: Spacing;
}

export function readDisplayPrefs(store: KeyValueStore): DisplayPrefs {
  const bool = (key: string) => {
    const v = readJson(store, key);
    return typeof v === "boolean" ? v : true;
  };
  return {
    showToolCalls: bool(KEYS.showToolCalls),
    showThinking: bool(KEYS.showThinking),
    fontScale: parseFontScale(readJson(store, KEYS.fontScale)),
    spacing: parseSpacing(readJson(store, KEYS.chatSpacing)),
  };
}

export function writeDisplayPrefs(store: KeyValueStore, p: DisplayPrefs): void {
  writeJson(store, KEYS.showToolCalls, p.showToolCalls);
  writeJson(store, KEYS.showThinking, p.showThinking);
  writeJson(store, KEYS.fontScale, parseFontScale(p.fontScale));
  writeJson(store, KEYS.chatSpacing, p.spacing);
}

// ---- saved tabs and layouts ----

export interface SavedTab {
  agent: Agent;
  project: string;
  path: string;
  title: string;
}

export interface SavedPane {
  tabs: string[]; // session paths
  active: string | null;
}

export interface SavedLayout {
  panes: SavedPane[];
  activePane: number;
}

export const MAX_PANES = 3;

export function contextKey(agent: Agent, project: string): string {
  return agent + "\u0000" + project;
}

export function readSavedTabs(store: KeyValueStore): SavedTab[] {
  const v = readJson(store, KEYS.savedViewTabs);
  if (!Array.isArray(v)) return [];
  const out: SavedTab[] = [];
  const seen = new Set<string>();
  for (const t of v) {
    if (!isRecord(t) || !isSelectableAgent(t.agent)) continue;
    if (typeof t.project !== "string" || typeof t.path !== "string" || t.path === "") continue;
    const key = t.agent + "\u0000" + t.path;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ agent: t.agent, project: t.project, path: t.path, title: typeof t.title === "string" ? t.title : "" });
  }
  return out;
}

export function readSavedLayouts(store: KeyValueStore): Record<string, SavedLayout> {
  const v = readJson(store, KEYS.savedLayouts);
  const out: Record<string, SavedLayout> = {};
  if (!isRecord(v)) return out;
  for (const [ctx, layout] of Object.entries(v)) {
    if (!isRecord(layout) || !Array.isArray(layout.panes)) continue;
    const panes: SavedPane[] = [];
    for (const p of layout.panes.slice(0, MAX_PANES)) {
      if (!isRecord(p) || !Array.isArray(p.tabs)) continue;
      const tabs = p.tabs.filter((x): x is string => typeof x === "string" && x !== "");
      const active = typeof p.active === "string" && tabs.includes(p.active) ? p.active : (tabs[0] ?? null);
      panes.push({ tabs, active });
    }
    if (panes.length === 0) continue;
    const ap = typeof layout.activePane === "number" && Number.isInteger(layout.activePane) ? layout.activePane : 0;
    out[ctx] = { panes, activePane: Math.min(Math.max(ap, 0), panes.length - 1) };
  }
  return out;
}
