import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { Unlisten } from "../bridge";
import { initialLanguage, setLanguage, t, type Lang } from "../i18n";
import {
  KEYS,
  readDisplayPrefs,
  readShowArchived,
  readShowInternal,
  readText,
  readTheme,
  writeDisplayPrefs,
  writeText,
  type DisplayPrefs,
  type KeyValueStore,
  type Theme,
} from "../prefs";
import type { ReaderStore } from "../reader/store";
import { TRIM_INTERVAL_MS } from "../reader/trim";
import { Panes } from "../reader/Panes";
import { parseSettingsTab, Settings, SETTINGS_TAB_KEY } from "./Settings";
import { Sidebar } from "../reader/Sidebar";
import { Icon } from "../ui/icons";
import { typedCall } from "../api";
import { StatsChoice } from "./stats_scope";
import { unsaved } from "./unsaved";
import { UnsavedQuestion } from "./UnsavedQuestion";
import { LinkNotice, type LinkWatch } from "./LinkNotice";

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  let effective: string = theme;
  if (theme === "system") {
    effective =
      typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  root.dataset.theme = effective;
  root.dataset.themeChoice = theme;
  // The desktop window draws the open list of a select itself, in the colour named here.
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.append(meta);
  }
  meta.content = getComputedStyle(root).getPropertyValue("--bg").trim();
}

type Listen = <T>(event: string, handler: (payload: T) => void) => Unlisten;
type StatsModule = typeof import("../stats/StatsScreen");
type ToolsModule = typeof import("../tools/ToolsScreen");
type ReportsModule = typeof import("../reports/ReportsScreen");
type BenchmarkModule = typeof import("../benchmark/BenchmarkScreen");
type Screen = "reader" | "stats" | "tools" | "reports" | "benchmark";

/** The Claude Code project a session file belongs to: the directory under
 * the history root ("…/projects/<project>/…"). */
export function claudeProjectOf(path: string): string | null {
  const at = path.lastIndexOf("/projects/");
  if (at < 0) return null;
  const rest = path.slice(at + "/projects/".length);
  const slash = rest.indexOf("/");
  return slash > 0 ? rest.slice(0, slash) : null;
}

export function App(props: {
  store: ReaderStore;
  kv: KeyValueStore;
  listen: Listen;
  /** Where the desktop window's close requests are answered (absent: nothing asks). */
  onCloseRequest?: (handler: () => boolean) => Unlisten;
  /** Whether the page's requests reach the backend (absent: they always do). */
  link?: LinkWatch;
}) {
  const { store, kv } = props;
  const [screen, setScreen] = useState<Screen>("reader");
  const statsChoice = useMemo(() => new StatsChoice(kv), [kv]);
  const [statsScope, setStatsScope] = useState(() => statsChoice.chosenScope());
  const [statsRange, setStatsRange] = useState(() => statsChoice.chosenRange());
  // The statistics screen is its own script, loaded the first time it opens.
  const [stats, setStats] = useState<StatsModule | null>(null);
  const [tools, setTools] = useState<ToolsModule | null>(null);
  const [reports, setReports] = useState<ReportsModule | null>(null);
  const [benchmark, setBenchmark] = useState<BenchmarkModule | null>(null);
  useEffect(() => {
    if (screen === "stats" && !stats) void import("../stats/StatsScreen").then((m) => setStats(m));
    if (screen === "tools" && !tools) void import("../tools/ToolsScreen").then((m) => setTools(m));
    if (screen === "reports" && !reports) void import("../reports/ReportsScreen").then((m) => setReports(m));
    if (screen === "benchmark" && !benchmark) void import("../benchmark/BenchmarkScreen").then((m) => setBenchmark(m));
  }, [screen, stats, tools, reports, benchmark]);
  // Leaving a screen asks first about the work it alone holds; kept work waits for the
  // return.
  const go = (to: Screen, then?: () => void) => {
    const move = () => {
      then?.();
      setScreen(to);
    };
    if (to === screen) move();
    else unsaved.leave((w) => w.screen === screen, move);
  };
  // The desktop window's close and the tab's unload ask about every held work, kept or not.
  useEffect(
    () => props.onCloseRequest?.(() => unsaved.close(() => void typedCall(store.call)("window_exit_app", {}))),
    [store],
  );
  useEffect(() => unsaved.guardUnload(window), []);
  // A session's statistics open from its transcript; the rail opens what was
  // last chosen on the screen.
  const openStats = (scope?: string) => go("stats", () => setStatsScope(scope ?? statsChoice.chosenScope()));
  const [, rerender] = useReducer((x: number, _: number) => x + 1, 0);
  const [lang, setLang] = useState<Lang>(() => {
    let stored: string | null = null;
    try {
      stored = kv.getItem(KEYS.lang);
    } catch {
      stored = null;
    }
    const l = initialLanguage(stored);
    setLanguage(l);
    return l;
  });
  const [theme, setTheme] = useState<Theme>(() => readTheme(kv));
  const [prefs, setPrefs] = useState<DisplayPrefs>(() => readDisplayPrefs(kv));
  const [settingsOpen, setSettingsOpen] = useState(false);
  const settingsButton = useRef<HTMLButtonElement>(null);
  // Like every other popover, the settings do not follow the user to another screen.
  useEffect(() => setSettingsOpen(false), [screen]);
  const [flags, setFlags] = useState(() => ({ internal: readShowInternal(kv), archived: readShowArchived(kv) }));

  useEffect(() => store.subscribe(() => rerender(0)), [store]);
  useEffect(() => {
    void store.loadProjects();
    const timer = setInterval(() => store.trim(), TRIM_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [store]);

  useEffect(() => {
    applyTheme(theme);
    if (theme !== "system" || typeof matchMedia === "undefined") return;
    const mq = matchMedia("(prefers-color-scheme: dark)");
    const on = () => applyTheme("system");
    mq.addEventListener("change", on);
    return () => mq.removeEventListener("change", on);
  }, [theme]);

  const readOnly = (e: Event) => {
    e.preventDefault();
    store.showNotice(t("notice.readOnly"));
  };

  const onResizeStart = (e: PointerEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = store.sidebarWidth;
    const move = (ev: PointerEvent) => store.setSidebarWidth(startW + ev.clientX - startX);
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const spacing = { compact: "6px", normal: "14px", relaxed: "26px" }[prefs.spacing];

  return (
    <div
      class="app"
      lang={lang === "zh" ? "zh-CN" : lang}
      style={{ "--font-scale": String(prefs.fontScale), "--msg-gap": spacing }}
    >
      <nav class="rail" aria-label={t("nav.screens")}>
        <button
          class={"icon rail-button" + (screen === "reader" ? " on" : "")}
          title={t("nav.sessions")}
          aria-label={t("nav.sessions")}
          aria-pressed={screen === "reader"}
          onClick={() => go("reader")}
        >
          <Icon name="sessions" size={18} />
        </button>
        <button
          class={"icon rail-button stats-button" + (screen === "stats" ? " on" : "")}
          title={t("nav.stats")}
          aria-label={t("nav.stats")}
          aria-pressed={screen === "stats"}
          onClick={() => openStats()}
        >
          <Icon name="chart" size={18} />
        </button>
        <button
          class={"icon rail-button tools-open" + (screen === "tools" ? " on" : "")}
          title={t("tools.open")}
          aria-label={t("tools.open")}
          aria-pressed={screen === "tools"}
          onClick={() => go("tools")}
        >
          <Icon name="tools" size={18} />
        </button>
        <button
          class={"icon rail-button reports-button" + (screen === "reports" ? " on" : "")}
          title={t("nav.reports")}
          aria-label={t("nav.reports")}
          aria-pressed={screen === "reports"}
          onClick={() => go("reports")}
        >
          <Icon name="reports" size={18} />
        </button>
        <button
          class={"icon rail-button benchmark-button" + (screen === "benchmark" ? " on" : "")}
          title={t("nav.benchmark")}
          aria-label={t("nav.benchmark")}
          aria-pressed={screen === "benchmark"}
          onClick={() => go("benchmark")}
        >
          <Icon name="benchmark" size={18} />
        </button>
        <span class="rail-fill" />
        <button
          ref={settingsButton}
          class="icon rail-button settings-button"
          title={t("settings.open")}
          aria-label={t("settings.open")}
          onClick={() => setSettingsOpen(!settingsOpen)}
        >
          <Icon name="settings" size={18} />
        </button>
      </nav>
      {screen === "reader" && <Sidebar store={store} readOnly={readOnly} />}
      {screen === "reader" && (
        <div
          class="resizer"
          role="separator"
          aria-orientation="vertical"
          title={t("sidebar.resize")}
          onPointerDown={onResizeStart}
        />
      )}
      <main class="main">
        {screen === "reports" && reports ? (
          <reports.ReportsScreen
            api={typedCall(store.call)}
            kv={kv}
            onOpenSession={(target) =>
              go("reader", () => {
                if (target.agent !== store.agent) store.selectAgent(target.agent);
                const project = target.projectKey ?? (target.agent === "claude" ? claudeProjectOf(target.path) : null);
                if (project && store.project !== project) store.selectProject(project);
                store.openSession({ path: target.path, title: target.title } as Parameters<
                  ReaderStore["openSession"]
                >[0]);
              })
            }
            onBack={() => go("reader")}
          />
        ) : screen === "benchmark" && benchmark ? (
          <benchmark.BenchmarkScreen kv={kv} call={store.call} onBack={() => go("reader")} />
        ) : screen === "tools" && tools ? (
          <tools.ToolsScreen api={typedCall(store.call)} kv={kv} onClose={() => go("reader")} />
        ) : screen === "stats" && stats ? (
          <stats.StatsScreen
            call={store.call}
            listen={props.listen}
            scope={statsScope}
            range={statsRange}
            onScope={(scope, range) => {
              statsChoice.chose(scope, range);
              if (!scope.startsWith("session:")) setStatsRange(range);
              setStatsScope(scope);
            }}
            onOpenSession={(s) =>
              go("reader", () => {
                if (s.agent !== store.agent && (s.agent === "claude" || s.agent === "codex"))
                  store.selectAgent(s.agent);
                const project = s.agent === "claude" ? claudeProjectOf(s.path) : null;
                if (project && store.project !== project) store.selectProject(project);
                store.openSession({ path: s.path, title: s.title } as Parameters<ReaderStore["openSession"]>[0]);
              })
            }
            onBack={() => go("reader")}
          />
        ) : (
          <Panes
            store={store}
            prefs={prefs}
            readOnly={readOnly}
            onSessionStats={(agent, path) => openStats(`session:${agent}:${path}`)}
          />
        )}
      </main>
      {settingsOpen && (
        <Settings
          lang={lang}
          theme={theme}
          prefs={prefs}
          showInternal={flags.internal}
          showArchived={flags.archived}
          onLang={(l) => {
            writeText(kv, KEYS.lang, l);
            setLanguage(l);
            setLang(l);
          }}
          onTheme={(th) => {
            writeText(kv, KEYS.theme, th);
            applyTheme(th);
            setTheme(th);
          }}
          onPrefs={(p) => {
            writeDisplayPrefs(kv, p);
            setPrefs(p);
          }}
          onCodexFlags={(internal, archived) => {
            writeText(kv, KEYS.codexShowInternal, internal ? "1" : "0");
            writeText(kv, KEYS.codexShowArchived, archived ? "1" : "0");
            setFlags({ internal, archived });
            store.listingChanged();
          }}
          onClose={() => setSettingsOpen(false)}
          opener={settingsButton}
          call={store.call}
          tab={parseSettingsTab(readText(kv, SETTINGS_TAB_KEY))}
          onTab={(tab) => writeText(kv, SETTINGS_TAB_KEY, tab)}
        />
      )}
      <UnsavedQuestion />
      {props.link && <LinkNotice link={props.link} />}
      {store.notice && (
        <div class="toast" role="status" onClick={() => store.clearNotice()}>
          {store.notice}
        </div>
      )}
    </div>
  );
}
