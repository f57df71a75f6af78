import { backendText } from "../i18n/backend";
import { Icon } from "../ui/icons";
import { useEffect, useMemo, useReducer } from "preact/hooks";
import { language, t, tn } from "../i18n";
import type { DisplayPrefs } from "../prefs";
import { buildView, estimateHeight } from "../transcript/rows";
import { MessageView } from "../transcript/Blocks";
import { PartialNotice } from "../transcript/PartialNotice";
import { VirtualList } from "../ui/VirtualList";
import { OpenChild } from "./links";
import type { SubagentPanels } from "./panels";
import "../ui/side-panel.css";
import "./panel.css";

/** The sub-agent panel of a session tab. */
export function SubagentPanel(props: { panels: SubagentPanels; tabId: string; prefs: DisplayPrefs }) {
  const { panels, tabId, prefs } = props;
  const [, rerender] = useReducer((x: number, _: number) => x + 1, 0);
  useEffect(() => panels.subscribe(() => rerender(0)), [panels]);
  const view = panels.current(tabId);
  const transcript = view?.transcript ?? null;
  const messages = transcript?.messages ?? null;
  const rows = useMemo(
    () =>
      messages ? buildView(messages, { showThinking: prefs.showThinking, showToolCalls: prefs.showToolCalls }) : null,
    [messages, prefs.showThinking, prefs.showToolCalls],
  );
  if (!view) return null;
  const openNested = (id: string) => {
    if (transcript) panels.open(tabId, view.agent, transcript.path, id);
  };
  return (
    <aside
      class="side-panel subagent-panel"
      data-child={view.childId}
      aria-label={t("subagent.title", { id: view.childId })}
    >
      <header class="side-panel-head subagent-head">
        {panels.depth(tabId) > 1 && (
          <button
            class="icon"
            title={t("subagent.back")}
            aria-label={t("subagent.back")}
            onClick={() => panels.back(tabId)}
          >
            <Icon name="back" />
          </button>
        )}
        <h3 title={transcript?.path ?? view.childId}>{t("subagent.title", { id: view.childId })}</h3>
        {messages && <span class="muted small">{tn("reader.count", messages.length)}</span>}
        <button onClick={() => panels.reload(tabId)} disabled={view.loading}>
          {t("reader.reload")}
        </button>
        <button
          class="icon"
          title={t("subagent.close")}
          aria-label={t("subagent.close")}
          onClick={() => panels.close(tabId)}
        >
          <Icon name="close" />
        </button>
      </header>
      {view.error && (
        <div class="error-line" role="alert">
          {backendText(view.error)}
        </div>
      )}
      {transcript?.partial && messages && <PartialNotice leftOut={transcript.leftOut} />}
      {view.loading && !messages && <div class="loading">{t("reader.loading")}</div>}
      {messages && messages.length === 0 && <div class="empty">{t("reader.empty")}</div>}
      {rows && messages && rows.visible.length > 0 && (
        <OpenChild.Provider value={openNested}>
          <VirtualList
            class="messages"
            count={rows.visible.length}
            resetKey={`${tabId}|${transcript!.path}|${prefs.showThinking}|${prefs.showToolCalls}`}
            estimate={(i) => estimateHeight(messages[rows.visible[i]])}
            rowKey={(i) => messages[rows.visible[i]].msgId || rows.visible[i]}
            renderRow={(i) => {
              const mi = rows.visible[i];
              return <MessageView msg={messages[mi]} items={rows.items(mi)} index={mi} lang={language()} />;
            }}
          />
        </OpenChild.Provider>
      )}
    </aside>
  );
}
