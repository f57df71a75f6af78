import { backendText } from "../i18n/backend";
import { Icon } from "../ui/icons";
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { t } from "../i18n";
import type { ReaderStore } from "../reader/store";
import { DIALOG_DELAY_MS, SIDEBAR_DELAY_MS, SearchController, type SearchHit, type SearchScope } from "./controller";
import { addRecent, groupHits, readRecent, type TextStore } from "./results";
import { useKept } from "../app/unsaved";
import "./search.css";

/** Shows a hit's session: selects its project when another one is shown, then opens the
 * session as a click in the list would, at the message that holds the match. */
export function openHit(store: ReaderStore, hit: SearchHit): void {
  if (store.project !== hit.projectKey) store.selectProject(hit.projectKey);
  const at = hit.matchMsgIndex;
  store.openSession(hit.session, at === null || at === undefined ? undefined : { uuid: hit.matchMsgUuid, index: at });
}

function useController(store: ReaderStore, delayMs: number): SearchController {
  const [, rerender] = useReducer((x: number, _: number) => x + 1, 0);
  const controller = useMemo(() => new SearchController(store.call, delayMs), [store, delayMs]);
  useEffect(() => controller.subscribe(() => rerender(0)), [controller]);
  // Leaving the screen or closing the dialog cancels a running search.
  useEffect(() => () => controller.close(), [controller]);
  return controller;
}

function fieldLabel(hit: SearchHit): string {
  return t(
    hit.matchedField === "id"
      ? "search.field.id"
      : hit.matchedField === "title"
        ? "search.field.title"
        : "search.field.text",
  );
}

function HitRow(props: { hit: SearchHit; onOpen: (hit: SearchHit) => void; showProject?: boolean }) {
  const { hit } = props;
  return (
    <li class="search-hit session" data-path={hit.session.path}>
      <button onClick={() => props.onOpen(hit)} title={hit.session.title}>
        <span class="session-title">{hit.session.title || hit.session.id}</span>
        <span class="search-snippet muted small">
          <span class="search-field">{fieldLabel(hit)}</span> {hit.snippet}
        </span>
        {props.showProject && <span class="muted small">{hit.projectDisplay}</span>}
      </button>
    </li>
  );
}

function Status(props: { running: boolean; error: string | null; empty: boolean }) {
  if (props.error)
    return (
      <li class="error-line pad" role="alert">
        {backendText(props.error)}
      </li>
    );
  if (props.running) return <li class="muted pad">{t("search.searching")}</li>;
  if (props.empty) return <li class="muted pad">{t("search.noHits")}</li>;
  return null;
}

/** The filter box of the session list: searches titles and prompts of the
 * current project (all projects when none is selected) and, while it holds
 * a query, its hits take the place of the list. */
export function useSidebarFilter(store: ReaderStore): { input: JSX.Element; active: boolean; results: JSX.Element } {
  const controller = useController(store, SIDEBAR_DELAY_MS);
  // Kept while the page runs: back from another screen, the list is filtered as it was.
  const [text, setText] = useKept("reader:filter", () => "");
  const params = { agent: store.agent, scope: "keyword" as SearchScope, projectKey: store.project };
  // A new agent or project searches the same text there.
  useEffect(() => controller.update(text, params), [store.agent, store.project]);
  const st = controller.state;
  const input = (
    <div class="search-filter">
      <input
        type="search"
        value={text}
        placeholder={t("search.filter")}
        aria-label={t("search.filter")}
        onInput={(e) => {
          const v = (e.currentTarget as HTMLInputElement).value;
          setText(v);
          controller.update(v, params);
        }}
      />
    </div>
  );
  const results = (
    <ul class="sessions search-results">
      {st.hits?.map((hit) => (
        <HitRow key={hit.session.path} hit={hit} onOpen={(h) => openHit(store, h)} showProject={!store.project} />
      ))}
      <Status running={st.running} error={st.error} empty={st.hits !== null && st.hits.length === 0} />
    </ul>
  );
  return { input, active: st.query !== null, results };
}

function sessionStore(): TextStore {
  try {
    if (typeof sessionStorage !== "undefined") return sessionStorage;
  } catch {
    // Storage blocked: fall through to a store that keeps nothing.
  }
  return { getItem: () => null, setItem: () => {} };
}

/** The search over every project of the current agent, in a dialog. */
export function GlobalSearchDialog(props: { store: ReaderStore; onClose: () => void }) {
  const { store } = props;
  const controller = useController(store, DIALOG_DELAY_MS);
  // Kept while the page runs, as the sidebar filter is: closed and opened again, the dialog
  // shows the query and scope it had, and searches them again. A query whose hit was opened
  // is among the recent ones instead.
  const [text, setText] = useKept("search:global:query", () => "");
  const [scope, setScope] = useKept<SearchScope>("search:global:scope", () => "keyword");
  const [recent, setRecent] = useState<string[]>(() => readRecent(sessionStore()));
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => inputRef.current?.focus(), []);

  const search = (v: string, s: SearchScope) =>
    controller.update(v, { agent: store.agent, scope: s, projectKey: null });
  useEffect(() => search(text, scope), []);
  const close = () => {
    controller.close();
    props.onClose();
  };
  // Escape closes the dialog wherever the focus is (a clicked recent query
  // leaves the DOM and takes the focus with it).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  const open = (hit: SearchHit) => {
    if (controller.state.query) setRecent(addRecent(sessionStore(), controller.state.query));
    setText("");
    close();
    openHit(store, hit);
  };

  const st = controller.state;
  const groups = st.hits ? groupHits(st.hits) : [];
  return (
    <div
      class="search-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div class="search-dialog" role="dialog" aria-label={t("search.global")}>
        <div class="search-head">
          <input
            ref={inputRef}
            type="search"
            value={text}
            placeholder={t("search.placeholder")}
            aria-label={t("search.placeholder")}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              setText(v);
              search(v, scope);
            }}
          />
          <select
            value={scope}
            aria-label={t("search.scope")}
            onChange={(e) => {
              const s = (e.currentTarget as HTMLSelectElement).value === "id" ? "id" : "keyword";
              setScope(s);
              search(text, s);
            }}
          >
            <option value="keyword">{t("search.scope.keyword")}</option>
            <option value="id">{t("search.scope.id")}</option>
          </select>
          <button class="icon" title={t("search.close")} aria-label={t("search.close")} onClick={close}>
            <Icon name="close" />
          </button>
        </div>
        <ul class="search-groups">
          {st.query === null && recent.length > 0 && (
            <li class="search-recent">
              <h4 class="section">{t("search.recent")}</h4>
              {recent.map((q) => (
                <button
                  key={q}
                  class="chip"
                  onClick={() => {
                    setText(q);
                    search(q, scope);
                    inputRef.current?.focus();
                  }}
                >
                  {q}
                </button>
              ))}
            </li>
          )}
          {groups.map((g) => (
            <li key={g.projectDisplay} class="search-group">
              <h4 class="section" title={g.projectDisplay}>
                {g.projectDisplay}
              </h4>
              <ul class="sessions">
                {g.hits.map((hit) => (
                  <HitRow key={hit.session.path} hit={hit} onOpen={open} />
                ))}
              </ul>
            </li>
          ))}
          <Status running={st.running} error={st.error} empty={st.hits !== null && st.hits.length === 0} />
        </ul>
      </div>
    </div>
  );
}
