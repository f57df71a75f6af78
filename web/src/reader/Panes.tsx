import { useLayoutEffect, useRef } from "preact/hooks";
import { pageFile } from "../bridge";
import { errorText } from "../gate";
import { t } from "../i18n";
import type { DisplayPrefs } from "../prefs";
import { MAX_PANES } from "../prefs";
import { Guard } from "../ui/Guard";
import { Icon } from "../ui/icons";
import type { Pane, ReaderStore } from "./store";
import { TranscriptPane } from "./TranscriptPane";

/** Keeps the active tab of a tab bar in view: a tab opened or focused from
 * the sidebar may sit beyond the bar's scrolled edge. Only the bar scrolls
 * (scrollIntoView would also shift the window's clipped containers). */
function useActiveTabInView(pane: Pane) {
  const bar = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = bar.current;
    const tab = el?.querySelector<HTMLElement>(".tab.on");
    if (!el || !tab) return;
    const b = el.getBoundingClientRect();
    const r = tab.getBoundingClientRect();
    if (r.left < b.left) el.scrollLeft -= b.left - r.left;
    else if (r.right > b.right) el.scrollLeft += Math.min(r.right - b.right, r.left - b.left);
  }, [pane.active, pane.tabs.length]);
  return bar;
}

function TabBar(props: { store: ReaderStore; pane: Pane; index: number; paneCount: number }) {
  const { store, pane, index: pi } = props;
  const bar = useActiveTabInView(pane);
  return (
    <div class="tabbar" role="tablist" ref={bar}>
      {pane.tabs.map((id) => {
        const tb = store.tabs.get(id);
        if (!tb) return null;
        return (
          <div
            key={id}
            role="tab"
            aria-selected={pane.active === id}
            class={"tab" + (pane.active === id ? " on" : "") + (tb.gone ? " gone" : "")}
            title={tb.path}
          >
            <button class="tab-title" onClick={() => store.focusTab(pi, id)}>
              {tb.gone && <Icon name="warning" size={12} class="gone-mark" />}
              {tb.title}
            </button>
            <button
              class="icon tab-move"
              title={t("tab.moveOver")}
              aria-label={t("tab.moveOver")}
              onClick={() => store.moveTab(pi, id)}
            >
              <Icon name="moveRight" />
            </button>
            <button
              class="icon tab-close"
              title={t("tab.close")}
              aria-label={t("tab.close")}
              onClick={() => store.closeTab(pi, id)}
            >
              <Icon name="close" />
            </button>
          </div>
        );
      })}
      <span class="tabbar-fill" />
      {props.paneCount < MAX_PANES && (
        <button class="icon" title={t("pane.split")} aria-label={t("pane.split")} onClick={() => store.splitPane()}>
          <Icon name="split" />
        </button>
      )}
      {props.paneCount > 1 && (
        <button class="icon" title={t("pane.close")} aria-label={t("pane.close")} onClick={() => store.closePane(pi)}>
          <Icon name="close" />
        </button>
      )}
    </div>
  );
}

export function Panes(props: {
  store: ReaderStore;
  prefs: DisplayPrefs;
  readOnly: (e: Event) => void;
  onSessionStats?: (agent: string, path: string) => void;
}) {
  const { store } = props;
  const layout = store.currentLayout();
  return (
    <div class="panes">
      {layout.panes.map((pane, pi) => {
        const tab = pane.active ? store.tabs.get(pane.active) : undefined;
        return (
          <div
            key={pi}
            class={"pane" + (pi === layout.activePane ? " active" : "")}
            onPointerDown={() => store.setActivePane(pi)}
          >
            <TabBar store={store} pane={pane} index={pi} paneCount={layout.panes.length} />
            {tab ? (
              <Guard
                key={tab.id}
                resetKey={tab.version}
                fallback={(e) => (
                  <div class="error-line" role="alert">
                    {t("reader.drawFailed", { error: errorText(e) })}
                  </div>
                )}
              >
                <TranscriptPane
                  store={store}
                  tab={tab}
                  prefs={props.prefs}
                  readOnly={props.readOnly}
                  onSessionStats={props.onSessionStats}
                  onFollowPane={pi === layout.activePane ? undefined : () => store.setActivePane(pi)}
                />
              </Guard>
            ) : (
              <div class="empty empty-pane">
                <img src={pageFile("app-icon.png")} alt="" width={72} height={72} />
                {t("pane.empty")}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
