import { backendText } from "../i18n/backend";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { language, t, tn } from "../i18n";
import type { DisplayPrefs } from "../prefs";
import type { ReaderStore, Tab } from "./store";
import { focusedMessage, rowAtOrAfter } from "./tabs";
import { buildView, estimateHeight } from "../transcript/rows";
import { OpenChild } from "../subagents/links";
import { SubagentPanel } from "../subagents/SubagentPanel";
import { PartialNotice } from "../transcript/PartialNotice";
import { subagentPanels } from "../subagents/panels";
import { MessageView } from "../transcript/Blocks";
import { Icon, type IconName } from "../ui/icons";
import { LlmView } from "../llm/LlmView";
import { ReviewPanel } from "../review/ReviewPanel";
import { VirtualList, type VirtualListApi } from "../ui/VirtualList";

/** A toolbar action: its icon and its words, or only the icon where the pane
 * has no room for the words (the words are then its tooltip and its name). */
function Action(props: {
  class?: string;
  icon: IconName;
  label: string;
  pressed?: boolean;
  disabled?: boolean;
  onClick: (e: Event) => void;
}) {
  return (
    <button
      class={"act" + (props.class ? " " + props.class : "")}
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <Icon name={props.icon} />
      <span class="label">{props.label}</span>
    </button>
  );
}

export function TranscriptPane(props: {
  store: ReaderStore;
  tab: Tab;
  prefs: DisplayPrefs;
  readOnly: (e: Event) => void;
  onSessionStats?: (agent: string, path: string) => void;
  /** Set while the tab sits in a pane that is not the active one, which is not followed. */
  onFollowPane?: () => void;
}) {
  const { tab, prefs, store } = props;
  const messages = tab.messages;
  const view = useMemo(
    () =>
      messages ? buildView(messages, { showThinking: prefs.showThinking, showToolCalls: prefs.showToolCalls }) : null,
    [messages, tab.version, prefs.showThinking, prefs.showToolCalls],
  );
  const api = useRef<VirtualListApi | null>(null);
  const panels = subagentPanels();
  const [llmOpen, setLlmOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const resetKey = `${tab.id}|${tab.version}|${prefs.showThinking}|${prefs.showToolCalls}`;

  // A session opened at a message (a search hit's) shows it at the top once the read that
  // holds it is drawn; the list's own reset to the kept position runs before this.
  useLayoutEffect(() => {
    const focus = tab.focus;
    if (!focus || tab.loading || !messages || !view || !api.current) return;
    store.focusShown(tab.id);
    const mi = focusedMessage(messages, focus);
    const row = mi === null ? null : rowAtOrAfter(view.visible, mi);
    if (row !== null) api.current.scrollToIndex(row, "start");
  }, [tab.focus, tab.loading, view]);

  return (
    <section class="transcript" data-path={tab.path}>
      <header class="transcript-head">
        <div class="transcript-title">
          <h2 title={tab.title}>{tab.title}</h2>
          <div class="muted small path" title={tab.path}>
            {tab.path}
          </div>
        </div>
        <div class="transcript-actions">
          {messages && (
            <span class="muted small count" title={t("reader.count.hint")}>
              {tn("reader.count", messages.length)}
            </span>
          )}
          <button
            class="icon"
            title={t("reader.top")}
            aria-label={t("reader.top")}
            onClick={() => api.current?.scrollToTop()}
          >
            <Icon name="toTop" />
          </button>
          <button
            class="icon"
            title={t("reader.bottom")}
            aria-label={t("reader.bottom")}
            onClick={() => api.current?.scrollToBottom()}
          >
            <Icon name="toBottom" />
          </button>
          {props.onSessionStats && (
            <button
              class="icon"
              title={t("stats.sessionStats")}
              aria-label={t("stats.sessionStats")}
              onClick={() => props.onSessionStats?.(tab.agent, tab.path)}
            >
              <Icon name="chart" />
            </button>
          )}
          <Action
            icon="refresh"
            label={t("reader.reload")}
            onClick={() => store.reloadTab(tab.id)}
            disabled={tab.loading}
          />
          <Action
            class="llm-toggle"
            icon="requests"
            label={t("llm.open")}
            pressed={llmOpen}
            onClick={() => setLlmOpen(!llmOpen)}
          />
          <Action
            class="review-toggle"
            icon="review"
            label={t("review.open")}
            pressed={reviewOpen}
            onClick={() => setReviewOpen(!reviewOpen)}
          />
          <Action class="ro" icon="edit" label={t("action.rename")} onClick={props.readOnly} />
          <Action class="ro" icon="export" label={t("action.export")} onClick={props.readOnly} />
          <Action class="ro" icon="chat" label={t("action.chat")} onClick={props.readOnly} />
        </div>
      </header>
      {tab.gone && (
        // Stays with the tab until a read finds the session again.
        <div class="gone-notice" role="status">
          <Icon name="warning" />
          <span>{t("notice.sessionGone")}</span>
          <button onClick={() => store.reloadTab(tab.id)} disabled={tab.loading}>
            {t("reader.reload")}
          </button>
        </div>
      )}
      {messages && !tab.gone && (props.onFollowPane || tab.unfollowed) && (
        // Only one session is followed at a time: a tab that is not says so
        // rather than look current while its file grows.
        <div class="gone-notice follow-notice" role="status">
          <Icon name="warning" />
          <span>{t(props.onFollowPane ? "follow.pane" : "follow.lost")}</span>
          <button
            onClick={() => (props.onFollowPane ? props.onFollowPane() : store.followAgain(tab.id))}
            disabled={tab.loading}
          >
            {t(props.onFollowPane ? "follow.pane.action" : "follow.again")}
          </button>
        </div>
      )}
      {tab.partial && messages && (
        <PartialNotice leftOut={tab.leftOut} grown={tab.grown} onReread={() => store.reloadTab(tab.id)} />
      )}
      {tab.error && (
        <div class="error-line" role="alert">
          {backendText(tab.error)}
        </div>
      )}
      {tab.loading && !messages && <div class="loading">{t("reader.loading")}</div>}
      {messages && messages.length === 0 && <div class="empty">{t("reader.empty")}</div>}
      {view && messages && messages.length > 0 && view.visible.length === 0 && (
        <div class="empty">{t("reader.hiddenAll")}</div>
      )}
      {view && messages && view.visible.length > 0 && (
        <OpenChild.Provider value={panels ? (id) => panels.open(tab.id, tab.agent, tab.path, id) : null}>
          <VirtualList
            class="messages"
            count={view.visible.length}
            resetKey={resetKey}
            estimate={(i) => estimateHeight(messages[view.visible[i]])}
            rowKey={(i) => messages[view.visible[i]].msgId || view.visible[i]}
            renderRow={(i) => {
              const mi = view.visible[i];
              return <MessageView msg={messages[mi]} items={view.items(mi)} index={mi} lang={language()} />;
            }}
            initialScrollTop={tab.scrollTop}
            onScrollTop={(top) => store.setTabScroll(tab.id, top)}
            apiRef={api}
          />
        </OpenChild.Provider>
      )}
      {panels && <SubagentPanel panels={panels} tabId={tab.id} prefs={prefs} />}
      {llmOpen && <LlmView tab={tab} onClose={() => setLlmOpen(false)} />}
      {reviewOpen && (
        <ReviewPanel
          tab={tab}
          call={store.call}
          session={
            store.paging.agent === tab.agent ? (store.paging.sessions.find((m) => m.path === tab.path) ?? null) : null
          }
          onClose={() => setReviewOpen(false)}
        />
      )}
    </section>
  );
}
