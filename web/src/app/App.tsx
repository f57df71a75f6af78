import { useEffect, useReducer, useState } from "preact/hooks";
import { initialLanguage, setLanguage, t, type Lang } from "../i18n";
import {
  KEYS,
  readDisplayPrefs,
  readShowArchived,
  readShowInternal,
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
import { Settings } from "./Settings";
import { Sidebar } from "../reader/Sidebar";
import { typedCall } from "../api";
import { ToolsScreen } from "../tools/ToolsScreen";

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  let effective: string = theme;
  if (theme === "system") {
    effective =
      typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  root.dataset.theme = effective;
  root.dataset.themeChoice = theme;
}

export function App(props: { store: ReaderStore; kv: KeyValueStore }) {
  const { store, kv } = props;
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
  const [toolsOpen, setToolsOpen] = useState(false);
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
      <Sidebar
        store={store}
        readOnly={readOnly}
        onSettings={() => setSettingsOpen(!settingsOpen)}
        onTools={() => setToolsOpen(true)}
      />
      <div
        class="resizer"
        role="separator"
        aria-orientation="vertical"
        title={t("sidebar.resize")}
        onPointerDown={onResizeStart}
      />
      <main class="main">
        <Panes store={store} prefs={prefs} readOnly={readOnly} />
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
        />
      )}
      {toolsOpen && <ToolsScreen api={typedCall(store.call)} kv={kv} onClose={() => setToolsOpen(false)} />}
      {store.notice && (
        <div class="toast" role="status" onClick={() => store.clearNotice()}>
          {store.notice}
        </div>
      )}
    </div>
  );
}
