import { t } from "../i18n";
import type { DisplayPrefs } from "../prefs";
import { MAX_PANES } from "../prefs";
import type { ReaderStore } from "./store";
import { TranscriptPane } from "./TranscriptPane";

export function Panes(props: { store: ReaderStore; prefs: DisplayPrefs; readOnly: (e: Event) => void }) {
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
            <div class="tabbar" role="tablist">
              {pane.tabs.map((id) => {
                const tb = store.tabs.get(id);
                if (!tb) return null;
                return (
                  <div
                    key={id}
                    role="tab"
                    aria-selected={pane.active === id}
                    class={"tab" + (pane.active === id ? " on" : "")}
                    title={tb.path}
                  >
                    <button class="tab-title" onClick={() => store.focusTab(pi, id)}>
                      {tb.title}
                    </button>
                    <button
                      class="icon tab-move"
                      title={t("tab.moveOver")}
                      aria-label={t("tab.moveOver")}
                      onClick={() => store.moveTab(pi, id)}
                    >
                      ⇥
                    </button>
                    <button
                      class="icon tab-close"
                      title={t("tab.close")}
                      aria-label={t("tab.close")}
                      onClick={() => store.closeTab(pi, id)}
                    >
                      ×
                    </button>
                  </div>
                );
              })}
              <span class="tabbar-fill" />
              {layout.panes.length < MAX_PANES && (
                <button
                  class="icon"
                  title={t("pane.split")}
                  aria-label={t("pane.split")}
                  onClick={() => store.splitPane()}
                >
                  ◫
                </button>
              )}
              {layout.panes.length > 1 && (
                <button
                  class="icon"
                  title={t("pane.close")}
                  aria-label={t("pane.close")}
                  onClick={() => store.closePane(pi)}
                >
                  ✕
                </button>
              )}
            </div>
            {tab ? (
              <TranscriptPane key={tab.id} store={store} tab={tab} prefs={props.prefs} readOnly={props.readOnly} />
            ) : (
              <div class="empty">{t("pane.empty")}</div>
            )}
          </div>
        );
      })}
    </div>
  );
}
