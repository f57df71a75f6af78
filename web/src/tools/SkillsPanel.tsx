import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { t, tn, type TextKey } from "../i18n";
import type { TypedCall } from "../api";
import { backendText } from "../i18n/backend";
import { Icon } from "../ui/icons";
import { readText, writeText, writeJson, type KeyValueStore } from "../prefs";
import { Diff } from "../transcript/Blocks";
import { ChangeFlow, type ChangeRequest } from "./SkillChanges";
import { unsaved as unsavedWork, useAsked, useKept } from "../app/unsaved";
import { forEditing, forSaving, lineEnds, type LineEnds } from "./line_ends";
import { lineDiff } from "./line_diff";
import {
  adoptItems,
  mainStoreChoices,
  readMainStore,
  refInStore,
  repairItems,
  storeState,
  unlinkable,
  writeMainStore,
  type OpenFile,
  type SkillChange,
} from "./skill_changes";
import {
  clampListWidth,
  isChangedOnDisk,
  parsePins,
  parseSort,
  reachedBy,
  sortSkills,
  type FileRev,
  type SkillDetail,
  type SkillEntry,
  type SkillFile,
  type SkillFileText,
  type SkillScan,
  type SkillSort,
  type StoreCandidate,
} from "./skills_types";

export const SKILL_SORT_KEY = "toolsSkillSort:v1";
export const SKILL_PINS_KEY = "toolsSkillPins:v1";
export const LIST_WIDTH_KEY = "toolsListWidth:v1";
/** Where the page's registry of unsaved work holds the skill file being edited. */
const OPEN_FILE = "tools:skill-file";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function agentLabel(a: string): string {
  return a === "claude" ? t("agent.claude") : a === "codex" ? t("agent.codex") : a;
}

/** A risk level; a skill's, given with its number of bodies, is unknown
 * rather than none when no body could be read (a broken link, a link to a file). */
function Risk(props: { level: string; bodies?: number }) {
  const level = props.bodies === 0 ? "unknown" : props.level;
  return (
    <span class={`risk risk-${level}`} data-risk={level}>
      {t(`skills.risk.${level}` as TextKey)}
    </span>
  );
}

/** The skills of every store: list with badges, risk and descriptions; one skill's detail. */
export function SkillsPanel(props: { api: TypedCall; kv: KeyValueStore; project: string | null }) {
  const { api, kv, project } = props;
  const [scan, setScan] = useState<SkillScan | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sort, setSort] = useState<SkillSort>(() => parseSort(readText(kv, SKILL_SORT_KEY)));
  const [pins, setPins] = useState<string[]>(() => parsePins(readText(kv, SKILL_PINS_KEY)));
  const [width] = useState(() => clampListWidth(readText(kv, LIST_WIDTH_KEY)));
  const [chosen, setChosen] = useState<string | null>(null);
  const [mainStore, setMainStore] = useState<string | null>(null);
  const [request, setRequest] = useState<ChangeRequest | null>(null);
  // Bumped after every applied change so the open detail reads the disk again.
  const [version, setVersion] = useState(0);
  const [scanning, setScanning] = useState(false);
  // The open file whose text differs from what was read: work of this screen alone (the
  // editor holds it), asked about before any step away from it.
  const [unsaved, setUnsaved] = useState<OpenFile | null>(null);
  const leave = (go: () => void) => unsavedWork.leave((_, id) => id === OPEN_FILE, go);
  // Bumped when the user agrees that a change drops the unsaved edits: the editor reads
  // its file afresh.
  const [discards, setDiscards] = useState(0);
  // A reading of the stores answers later: whether an edit is open then decides.
  const editing = useRef(false);
  editing.current = unsaved !== null;
  // The project whose skills the list shows.
  const scanned = useRef<string | null | undefined>(undefined);
  // Only the latest reading asked is shown: an earlier one may answer last.
  const scanSeq = useRef(0);

  const rescan = async () => {
    const seq = ++scanSeq.current;
    const asked = project;
    setScanning(true);
    try {
      const [result] = await Promise.all([
        api("tools_scan_skills", { cwd: asked, extra: [] }),
        api("tool_surfaces", { cwd: asked }).catch(() => undefined),
      ]);
      if (seq !== scanSeq.current) return;
      scanned.current = asked;
      setScan(result);
      setMainStore(readMainStore(kv, result));
      // A skill gone from the list keeps its detail while a file of it holds unsaved edits.
      setChosen((c) => (c !== null && (editing.current || result.skills.some((s) => s.name === c)) ? c : null));
      setError(null);
    } catch (e) {
      if (seq !== scanSeq.current) return;
      // A failed reading again keeps the list it would have replaced, and with it the skill
      // open and its editor's text; the failure says the list is the earlier one.
      if (scanned.current !== asked) setScan(null);
      setError(errorText(e));
    } finally {
      if (seq === scanSeq.current) setScanning(false);
    }
  };
  const chooseMain = (path: string) => {
    writeMainStore(kv, path);
    setMainStore(path);
  };
  const afterChange = () => {
    setVersion((v) => v + 1);
    void rescan();
  };
  useEffect(() => {
    setChosen(null);
    void rescan();
  }, [project]);

  const chooseSort = (v: string) => {
    const s = parseSort(v);
    writeText(kv, SKILL_SORT_KEY, s);
    setSort(s);
  };
  const togglePin = (name: string) => {
    const next = pins.includes(name) ? pins.filter((p) => p !== name) : [...pins, name];
    writeJson(kv, SKILL_PINS_KEY, next);
    setPins(next);
  };

  const row = (s: SkillEntry) => (
    <li
      key={s.name}
      class={"skill-row" + (chosen === s.name ? " chosen" : "")}
      data-name={s.name}
      onClick={() => {
        if (s.name !== chosen) leave(() => setChosen(s.name));
      }}
    >
      <div class="skill-head">
        <button
          class={"pin" + (pins.includes(s.name) ? " on" : "")}
          aria-pressed={pins.includes(s.name)}
          title={t("skills.pin")}
          aria-label={t("skills.pin")}
          onClick={(e) => {
            e.stopPropagation();
            togglePin(s.name);
          }}
        >
          <Icon name="pin" />
        </button>
        <strong class="skill-name">{s.name}</strong>
        <Risk level={s.risk} bodies={s.bodies.length} />
        {s.badges.map((b) => (
          <span key={b} class={`badge skill-badge badge-${b}`} data-badge={b}>
            {t(`skills.badge.${b}` as TextKey)}
          </span>
        ))}
        {s.truncated && <span class="badge off">{t("skills.truncated")}</span>}
        {reachedBy(s).map((a) => (
          <span key={a} class="badge on">
            {agentLabel(a)}
          </span>
        ))}
      </div>
      {s.description !== null && <div class="skill-description">{s.description}</div>}
    </li>
  );

  return (
    <section class="skills-panel">
      <h3 class="skills-title">
        {t("skills.title")}
        {scanning && (
          <span class="skills-scanning" role="status">
            <Icon name="refresh" class="spin" />
            {t("skills.scanning")}
          </span>
        )}
      </h3>
      {error && (
        <p class={"tools-error" + (scan ? " read-again" : "")} role="alert">
          {scan ? t("skills.rescanFailed", { reason: backendText(error) }) : backendText(error)}
        </p>
      )}
      {scan && (
        <>
          <p class="summary skills-summary">
            {t("skills.summary", {
              total: scan.summary.total,
              broken: scan.summary.broken,
              duplicate: scan.summary.duplicate,
            })}
          </p>
          <div class="skills-layout">
            <div class="skills-list" style={{ width: `${width}px` }}>
              <label>
                {t("skills.sort")}{" "}
                <select class="skills-sort" value={sort} onChange={(e) => chooseSort(e.currentTarget.value)}>
                  <option value="name">{t("skills.sort.name")}</option>
                  <option value="risk">{t("skills.sort.risk")}</option>
                  <option value="modified">{t("skills.sort.modified")}</option>
                </select>
              </label>
              {mainStore !== null && (
                <label class="main-store">
                  <Icon name="folder" />
                  {t("skills.mainStore")}{" "}
                  <select
                    class="skills-main-store"
                    value={mainStore}
                    onChange={(e) => chooseMain(e.currentTarget.value)}
                  >
                    {!mainStoreChoices(scan).some((c) => c.path === mainStore) && (
                      <option value={mainStore}>{mainStore}</option>
                    )}
                    {mainStoreChoices(scan).map((c) => (
                      <option key={c.path} value={c.path}>
                        {c.path}
                        {c.path === scan.suggestedMain ? ` · ${t("skills.suggestedMain")}` : ""}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {scan.skills.length === 0 && <p class="skills-empty">{t("skills.none")}</p>}
              <ul class="skill-rows">{sortSkills(scan.skills, sort, pins).map(row)}</ul>
              <details class="skill-stores">
                <summary>{t("skills.stores")}</summary>
                <ul>
                  {scan.stores.map((c) => (
                    <li key={c.path} class={c.exists ? "" : "missing"}>
                      <code>{c.path}</code> · {c.agents.map(agentLabel).join(", ") || t("skills.sharedStore")} ·{" "}
                      {t("skills.storeCounts", { total: c.total, realDirs: c.realDirs, broken: c.broken })}
                      {c.path === scan.suggestedMain && <span class="badge on">{t("skills.suggestedMain")}</span>}
                    </li>
                  ))}
                </ul>
              </details>
            </div>
            {chosen && (
              <SkillDetailView
                key={chosen}
                api={api}
                project={project}
                name={chosen}
                stores={scan.stores}
                mainStore={mainStore ?? scan.suggestedMain}
                version={version}
                onChange={setRequest}
                onSaved={afterChange}
                leave={leave}
                unsaved={unsaved}
                onUnsaved={setUnsaved}
                discards={discards}
              />
            )}
          </div>
        </>
      )}
      {request && (
        <ChangeFlow
          api={api}
          project={project}
          request={request}
          onApplied={afterChange}
          onClose={() => setRequest(null)}
          // Taken at each render: an edit typed just before the change was asked for counts.
          unsavedFile={unsaved}
          onDiscard={() => {
            setUnsaved(null);
            setDiscards((n) => n + 1);
          }}
        />
      )}
    </section>
  );
}

function SkillDetailView(props: {
  api: TypedCall;
  project: string | null;
  name: string;
  stores: StoreCandidate[];
  mainStore: string;
  version: number;
  onChange: (r: ChangeRequest) => void;
  /** A file of the skill was saved: its size, the folder's and the findings are read again. */
  onSaved: () => void;
  /** Runs a step away from the open file, after asking when it has unsaved changes. */
  leave: (go: () => void) => void;
  unsaved: OpenFile | null;
  onUnsaved: (file: OpenFile | null) => void;
  /** Counts the times the user let a change drop the unsaved edits. */
  discards: number;
}) {
  const { api, project, name } = props;
  // Kept per skill while the page runs, so a Delete after a look elsewhere still keeps the
  // folders the user said to keep.
  const [keepBodies, setKeepBodies] = useKept(`tools:keep-bodies:${project ?? ""}:${name}`, () => false);
  const [detail, setDetail] = useState<SkillDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The open file stays in the folder it was opened from: a change that makes another
  // folder the skill's primary one leaves the file where it is, and with it its edits.
  const [open, setOpen] = useState<OpenFile | null>(null);

  useEffect(() => {
    // A reading after a change may answer before the one it replaces.
    let stale = false;
    api("tools_skill_detail", { cwd: project, name, extra: [] })
      .then((d) => {
        if (stale) return;
        setDetail(d as SkillDetail);
        setError(null);
      })
      .catch((e) => !stale && setError(errorText(e)));
    return () => {
      stale = true;
    };
  }, [name, project, props.version]);
  // Without edits to keep, the editor follows the skill to its primary folder, as the
  // file list does.
  const primary = detail?.primary ?? null;
  const editing = props.unsaved !== null;
  useEffect(() => {
    if (open !== null && open.body !== primary && !editing)
      setOpen(primary === null ? null : { body: primary, rel: open.rel });
  }, [primary, editing]);

  // A failed reading again keeps the detail shown, and the file open in it.
  if (error && !detail) return <div class="skill-detail tools-error">{backendText(error)}</div>;
  if (!detail) return <div class="skill-detail">{t("sidebar.loading")}</div>;
  const reads = detail.refs
    .filter((r) => r.health.state === "realDir" || r.health.state === "linked")
    .map((r) => r.path);
  const ask = (change: SkillChange, title: string) => props.onChange({ change, title, reads });
  const adopt = adoptItems(detail.name, detail.bodies, props.mainStore);
  const repairs = repairItems(detail.refs, detail.primary);
  return (
    <div class="skill-detail" data-name={detail.name}>
      {error && (
        <p class="tools-error read-again" role="alert">
          {t("skills.detailFailed", { reason: backendText(error) })}
        </p>
      )}
      <h4>
        {detail.name} <Risk level={detail.risk} bodies={detail.bodies.length} />
        {detail.truncated && <span class="badge off">{t("skills.truncated")}</span>}
      </h4>
      {detail.frontmatter?.description && <p class="skill-description">{detail.frontmatter.description}</p>}
      {detail.frontmatter && detail.frontmatter.allowedTools.length > 0 && (
        <p class="skill-tools">
          {t("skills.allowedTools")}: {detail.frontmatter.allowedTools.join(", ")}
        </p>
      )}
      <div class="skill-actions">
        <button
          class="adopt"
          disabled={adopt.length === 0}
          title={adopt.length === 0 ? t("skills.adopt.inMain") : props.mainStore}
          onClick={() =>
            ask(
              { command: "tools_adopt_skills", args: { items: adopt, mainStore: props.mainStore } },
              t("skills.adopt.title", { name: detail.name }),
            )
          }
        >
          <Icon name="archive" />
          {t("skills.adopt")}
        </button>
        {repairs.length > 0 && (
          <button
            class="repair"
            onClick={() =>
              ask(
                { command: "tools_repair_links", args: { items: repairs } },
                t("skills.repair.title", { name: detail.name }),
              )
            }
          >
            <Icon name="tools" />
            {tn("skills.repair", repairs.length)}
          </button>
        )}
        <span class="delete-group">
          <label>
            <input type="checkbox" checked={keepBodies} onChange={(e) => setKeepBodies(e.currentTarget.checked)} />
            {t("skills.delete.keepBodies")}
          </label>
          <button
            class="delete-skill danger"
            onClick={() =>
              ask(
                { command: "tools_delete_skill", args: { name: detail.name, opts: { keepBodies }, extra: [] } },
                t(keepBodies ? "skills.delete.titleLinks" : "skills.delete.title", { name: detail.name }),
              )
            }
          >
            <Icon name="trash" />
            {t("skills.delete")}
          </button>
        </span>
      </div>
      <h5>{t("skills.enabledIn")}</h5>
      <ul class="skill-stores-state">
        {props.stores.map((st) => {
          const state = storeState(detail.refs, st.path);
          const ref = refInStore(detail.refs, st.path);
          return (
            <li key={st.path} class={`store-state state-${state}`} data-store={st.path} data-state={state}>
              <span class="state-dot" aria-hidden="true" />
              <code>{st.path}</code>
              <span class="agents">{st.agents.map(agentLabel).join(", ") || t("skills.sharedStore")}</span>
              <span class="badge">{t(`skills.state.${state}` as TextKey)}</span>
              {(state === "enabled" || state === "broken") && (
                <button
                  class="toggle off"
                  onClick={() =>
                    ask(
                      {
                        command: "tools_toggle_skill",
                        args: { name: detail.name, store: st.path, body: null, on: false },
                      },
                      t("skills.toggle.offTitle", { name: detail.name, store: st.path }),
                    )
                  }
                >
                  {t("tools.disable")}
                </button>
              )}
              {state === "off" && (
                <button
                  class="toggle on"
                  disabled={detail.primary === null}
                  onClick={() =>
                    detail.primary !== null &&
                    ask(
                      {
                        command: "tools_toggle_skill",
                        args: { name: detail.name, store: st.path, body: detail.primary, on: true },
                      },
                      t("skills.toggle.onTitle", { name: detail.name, store: st.path }),
                    )
                  }
                >
                  {t("tools.enable")}
                </button>
              )}
              {ref !== null && ref.path !== st.path + "/" + detail.name && <code class="detail">{ref.path}</code>}
            </li>
          );
        })}
      </ul>
      <h5>{t("skills.refs")}</h5>
      <ul class="skill-refs">
        {detail.refs.map((r) => (
          <li key={r.path} class={`skill-ref health-${r.health.state}`} data-path={r.path}>
            <Icon name={r.health.state === "realDir" ? "folder" : r.health.state === "linked" ? "link" : "unlink"} />
            <code>{r.path}</code> · {t(`skills.health.${r.health.state}` as TextKey)}
            {r.health.detail && <span class="detail"> ({r.health.detail})</span>}
            {r.hops.length > 0 && <span class="hops"> · {tn("skills.hops", r.hops.length)}</span>}
            {" · "}
            {r.reachedBy.map(agentLabel).join(", ")}
            {unlinkable(r) && (
              <button
                class="icon unlink"
                title={t("skills.unlink")}
                aria-label={t("skills.unlink")}
                onClick={() =>
                  ask(
                    { command: "tools_unlink_ref", args: { path: r.path } },
                    t("skills.unlink.title", { path: r.path }),
                  )
                }
              >
                <Icon name="unlink" />
              </button>
            )}
          </li>
        ))}
      </ul>
      {detail.bodies.length > 0 && (
        <>
          <h5>{t("skills.bodies")}</h5>
          <ul class="skill-bodies">
            {detail.bodies.map((b) => (
              <li key={b.path} class="skill-body" data-path={b.path}>
                <Icon name="folder" />
                <code>{b.path}</code>
                <span class="bytes">
                  {tn("skills.conflict.files", b.files)} · {tn("skills.change.bytes", b.bytes)}
                </span>
                {b.path === props.mainStore + "/" + detail.name && (
                  <span class="badge on">{t("skills.mainStore")}</span>
                )}
                <button
                  class="icon delete-body"
                  title={t("skills.deleteBody")}
                  aria-label={t("skills.deleteBody")}
                  onClick={() =>
                    ask(
                      { command: "tools_delete_body", args: { name: detail.name, body: b.path, extra: [] } },
                      t("skills.deleteBody.title", { path: b.path }),
                    )
                  }
                >
                  <Icon name="trash" />
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {detail.primary === null ? (
        <p class="skill-nobody">{t("skills.noBody")}</p>
      ) : (
        <>
          <p class="skill-primary">
            {t("skills.primary")}: <code>{detail.primary}</code>
          </p>
          <h5>{t("skills.findings")}</h5>
          {detail.findings.length === 0 ? (
            <p class="skill-nofindings">{t("skills.noFindings")}</p>
          ) : (
            <ul class="skill-findings">
              {detail.findings.map((f, i) => (
                <li key={i} class="skill-finding" data-file={f.file} data-line={f.line}>
                  <Risk level={f.level} />{" "}
                  <code class="where">
                    {f.file}:{f.line}
                  </code>{" "}
                  <span class="rule">{f.rule}</span>{" "}
                  <span class="context">{t(`skills.context.${f.context}` as TextKey)}</span>
                  <pre class="excerpt">{f.excerpt}</pre>
                </li>
              ))}
            </ul>
          )}
          <h5>{t("skills.files")}</h5>
          <ul class="skill-files">
            {detail.files.map((f, i) => (
              <li key={f.lossyPath ? `${i}:${f.path}` : f.path}>
                {/* Its shown path may name a look-alike file: opening it could save over that one. */}
                {f.lossyPath ? (
                  <span class="skill-file lossy-name" data-path={f.path}>
                    {f.path}
                  </span>
                ) : (
                  <button
                    class="link skill-file"
                    data-path={f.path}
                    onClick={() => {
                      if (f.path !== open?.rel || open.body !== detail.primary)
                        props.leave(() => setOpen({ body: detail.primary!, rel: f.path }));
                    }}
                  >
                    {f.path}
                  </button>
                )}
                {props.unsaved?.rel === f.path && props.unsaved.body === detail.primary && !f.lossyPath && (
                  <UnsavedMark />
                )}{" "}
                <span class="bytes">{tn("skills.bytes", f.bytes)}</span>
                {f.lossyPath && <span class="lossy-note"> · {t("skills.lossyName")}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
      {/* Outside the primary folder's part: a skill left with no folder to read keeps the
          editor, and its text, while the file holds unsaved edits. */}
      {open && (
        <SkillEditor
          key={`${open.body}\u0000${open.rel}\u0000${props.discards}`}
          api={api}
          project={project}
          body={open.body}
          rel={open.rel}
          outsidePrimary={open.body !== detail.primary}
          onClose={() => props.leave(() => setOpen(null))}
          onSaved={props.onSaved}
          onUnsaved={(rel) => props.onUnsaved(rel === null ? null : { body: open.body, rel })}
        />
      )}
    </div>
  );
}

const READ_ONLY_NOTICE = {
  binary: "skills.readOnlyBinary",
  truncated: "skills.readOnlyTruncated",
  notUtf8: "skills.readOnlyNotUtf8",
  mixedLineEnds: "skills.readOnlyMixedLineEnds",
} as const;

interface Loaded {
  text: string;
  rev: FileRev;
  readOnly: keyof typeof READ_ONLY_NOTICE | null;
  ends: LineEnds;
  bytes: number;
}

function toLoaded(f: SkillFileText): Loaded {
  // Saving the shown text of a binary, cut-off or not-UTF-8 file would destroy it.
  const ends = lineEnds(f.text);
  const readOnly = f.binary
    ? "binary"
    : f.truncated
      ? "truncated"
      : f.notUtf8
        ? "notUtf8"
        : ends === "mixed"
          ? "mixedLineEnds"
          : null;
  return { text: forEditing(f.text, ends), rev: f.rev, readOnly, bytes: f.bytes, ends };
}

/** The revision of a file that is not there: a write with it creates the file, and is
 * refused when a file has appeared meanwhile. */
const MISSING: FileRev = { exists: false, bytes: 0, modifiedMs: null, sha256: null };

/** A save refused because the file changed on disk: the file as it now is, read once the
 * refusal came, or why it could not be read. */
type Conflict = { at: "reading" } | { at: "read"; disk: Loaded } | { at: "unreadable"; error: string };

/** One file of a skill body, saved in place against the revision it was read at. */
export function SkillEditor(props: {
  api: TypedCall;
  project: string | null;
  body: string;
  rel: string;
  /** The file's folder is no longer the skill's primary one: the header names it. */
  outsidePrimary?: boolean;
  onClose: () => void;
  /** Told once a save has written the file. */
  onSaved?: () => void;
  /** Told the file's path while its text differs from what was read, null once it does not. */
  onUnsaved?: (rel: string | null) => void;
}) {
  const { api, project, body, rel } = props;
  const [files, setFiles] = useState<SkillFile[]>([]);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [draft, setDraft] = useState("");
  const [status, setStatus] = useState<{ saved: true } | { error: string } | null>(null);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = async () => {
    setBusy(true);
    try {
      const f = toLoaded(await api("tools_read_skill_file", { cwd: project, body, rel }));
      if (!alive.current) return;
      setLoaded(f);
      setDraft(f.text);
      setConflict(null);
      setStatus(null);
    } catch (e) {
      if (!alive.current) return;
      setLoaded(null);
      setStatus({ error: errorText(e) });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  useEffect(() => {
    api("tools_list_skill_files", { cwd: project, body })
      .then((l) => setFiles(l.files))
      .catch(() => setFiles([]));
    void load();
  }, [body, rel]);

  const changed = loaded !== null && loaded.readOnly === null && draft !== loaded.text;
  // The typed text is work of the tools screen alone: every way out of it asks first.
  const shown = props.outsidePrimary ? body + "/" + rel : rel;
  useAsked(OPEN_FILE, changed ? { label: () => shown, keeping: "asked", screen: "tools" } : null);
  const onUnsaved = props.onUnsaved;
  useEffect(() => {
    onUnsaved?.(changed ? rel : null);
  }, [changed, rel]);
  // A closed editor has nothing left unsaved.
  useEffect(() => () => onUnsaved?.(null), []);

  /** Writes the text as it is now over the revision `rev`: the one it was read at, or
   * the one the user was shown after the file changed on disk. */
  const save = async (rev: FileRev) => {
    if (!loaded || loaded.readOnly) return;
    setBusy(true);
    const text = draft;
    try {
      const next = await api("tools_write_skill_file", {
        cwd: project,
        body,
        rel,
        text: forSaving(text, loaded.ends),
        rev,
      });
      if (!alive.current) return;
      setLoaded({ ...loaded, text, rev: next, bytes: next.bytes });
      setConflict(null);
      setStatus({ saved: true });
      props.onSaved?.();
    } catch (e) {
      if (!alive.current) return;
      const message = errorText(e);
      if (!isChangedOnDisk(message)) {
        setStatus({ error: message });
        return;
      }
      // Nothing is saved and nothing typed is dropped: the user sees the file as it now
      // is and chooses.
      setStatus(null);
      setConflict({ at: "reading" });
      try {
        const disk = toLoaded(await api("tools_read_skill_file", { cwd: project, body, rel }));
        if (alive.current) setConflict({ at: "read", disk });
      } catch (e2) {
        if (alive.current) setConflict({ at: "unreadable", error: errorText(e2) });
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  // A reload drops the typed text: it asks first, as every other way out of the file does.
  const reload = () =>
    unsavedWork.leave(
      (_, id) => id === OPEN_FILE,
      () => void load(),
    );

  return (
    <div class="skill-editor" role="dialog" aria-label={rel} data-rel={rel}>
      <header>
        <code title={body + "/" + rel}>{shown}</code>
        {changed && <UnsavedMark />}
        {files.length > 0 && <span class="count">{tn("skills.fileCount", files.length)}</span>}
        <button class="link close-editor" onClick={props.onClose}>
          {t("skills.closeEditor")}
        </button>
      </header>
      {loaded?.readOnly && (
        <p class="read-only" role="note">
          {t(READ_ONLY_NOTICE[loaded.readOnly])}
        </p>
      )}
      {loaded && (
        <textarea
          spellcheck={false}
          readOnly={loaded.readOnly !== null}
          value={draft}
          onInput={(e) => setDraft(e.currentTarget.value)}
        />
      )}
      {/* "Saved." holds only while the text is the one saved. */}
      {status && ("error" in status || !changed) && (
        <p class={"editor-status" + ("error" in status ? " failed" : "")} role="status">
          {"error" in status ? status.error : t("skills.saved")}
        </p>
      )}
      {conflict && loaded ? (
        <SaveConflict
          rel={rel}
          base={loaded}
          conflict={conflict}
          busy={busy}
          onOverwrite={(rev) => void save(rev)}
          onReload={reload}
          onKeep={() => setConflict(null)}
        />
      ) : (
        <div class="editor-actions">
          <button class="save" disabled={busy || !changed} onClick={() => loaded && void save(loaded.rev)}>
            {t("skills.save")}
          </button>
        </div>
      )}
    </div>
  );
}

/** What a refused save offers: the changes made on disk since the file was read, and the
 * three ways on. Writing the typed text over the file is offered only over the revision
 * shown here, and only where the editor would have opened the file on disk for editing. */
function SaveConflict(props: {
  rel: string;
  /** The file as the editor read it. */
  base: Loaded;
  conflict: Conflict;
  busy: boolean;
  onOverwrite: (rev: FileRev) => void;
  onReload: () => void;
  onKeep: () => void;
}) {
  const { conflict, base } = props;
  const disk = conflict.at === "read" ? conflict.disk : null;
  const diff = useMemo(() => (disk ? lineDiff(base.text, disk.text) : null), [base.text, disk]);
  const ref = useRef<HTMLElement>(null);
  useEffect(() => ref.current?.scrollIntoView?.({ block: "nearest" }), []);
  const over =
    conflict.at === "read"
      ? conflict.disk.readOnly === null
        ? conflict.disk.rev
        : null
      : conflict.at === "unreadable"
        ? MISSING
        : null;
  return (
    <section class="save-conflict" role="alert" ref={ref}>
      <p class="conflict-head">
        <Icon name="warning" />
        <span>{t("skills.editor.conflict", { file: props.rel })}</span>
      </p>
      {conflict.at === "reading" && <p class="muted">{t("skills.editor.conflictReading")}</p>}
      {conflict.at === "unreadable" && (
        <>
          <p>{t("skills.editor.conflictUnreadable")}</p>
          <pre class="change-error">{conflict.error}</pre>
        </>
      )}
      {disk?.readOnly && <p class="read-only">{t(READ_ONLY_NOTICE[disk.readOnly])}</p>}
      {disk &&
        !disk.readOnly &&
        diff &&
        // The same text read as another revision: only the file's time changed.
        (diff.hunks.length === 0 && forSaving(base.text, base.ends) === forSaving(disk.text, disk.ends) ? (
          <p class="conflict-same">{t("skills.editor.conflictSame")}</p>
        ) : (
          <>
            <p>{t("skills.editor.conflictDiff")}</p>
            <Diff hunks={diff.hunks} />
            {diff.clipped && <p class="note">{t("skills.conflict.skillMdClipped")}</p>}
          </>
        ))}
      <div class="editor-actions">
        <button class="keep-editing primary" onClick={props.onKeep}>
          {t("skills.leave.keep")}
        </button>
        {over !== null && (
          <button class="overwrite danger" disabled={props.busy} onClick={() => props.onOverwrite(over)}>
            {t("skills.editor.overwrite")}
          </button>
        )}
        <button class="reload" disabled={props.busy || conflict.at === "reading"} onClick={props.onReload}>
          {t("skills.reload")}
        </button>
      </div>
    </section>
  );
}

function UnsavedMark() {
  return (
    <span class="unsaved-mark" title={t("skills.unsaved")} aria-label={t("skills.unsaved")} role="img">
      ●
    </span>
  );
}
