import { useEffect, useState } from "preact/hooks";
import { t, type TextKey } from "../i18n";
import type { TypedCall } from "../api";
import { Icon } from "../ui/icons";
import { readText, writeText, writeJson, type KeyValueStore } from "../prefs";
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
  type SkillScan,
  type SkillSort,
} from "./skills_types";

export const SKILL_SORT_KEY = "toolsSkillSort:v1";
export const SKILL_PINS_KEY = "toolsSkillPins:v1";
export const LIST_WIDTH_KEY = "toolsListWidth:v1";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function agentLabel(a: string): string {
  return a === "claude" ? t("agent.claude") : a === "codex" ? t("agent.codex") : a;
}

function Risk(props: { level: string }) {
  return (
    <span class={`risk risk-${props.level}`} data-risk={props.level}>
      {t(`skills.risk.${props.level}` as TextKey)}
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

  const rescan = async () => {
    try {
      const [result] = await Promise.all([
        api("tools_scan_skills", { cwd: project, extra: [] }),
        api("tool_surfaces", { cwd: project }).catch(() => undefined),
      ]);
      setScan(result as SkillScan);
      setError(null);
    } catch (e) {
      setScan(null);
      setError(errorText(e));
    }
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
      onClick={() => setChosen(s.name)}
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
        <Risk level={s.risk} />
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
      <h3>{t("skills.title")}</h3>
      {error && <p class="tools-error">{error}</p>}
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
            {chosen && <SkillDetailView key={chosen} api={api} project={project} name={chosen} />}
          </div>
        </>
      )}
    </section>
  );
}

function SkillDetailView(props: { api: TypedCall; project: string | null; name: string }) {
  const { api, project, name } = props;
  const [detail, setDetail] = useState<SkillDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    api("tools_skill_detail", { cwd: project, name, extra: [] })
      .then((d) => {
        setDetail(d as SkillDetail);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));
  }, [name, project]);

  if (error) return <div class="skill-detail tools-error">{error}</div>;
  if (!detail) return <div class="skill-detail">{t("sidebar.loading")}</div>;
  return (
    <div class="skill-detail" data-name={detail.name}>
      <h4>
        {detail.name} <Risk level={detail.risk} />
        {detail.truncated && <span class="badge off">{t("skills.truncated")}</span>}
      </h4>
      {detail.frontmatter?.description && <p class="skill-description">{detail.frontmatter.description}</p>}
      {detail.frontmatter && detail.frontmatter.allowedTools.length > 0 && (
        <p class="skill-tools">
          {t("skills.allowedTools")}: {detail.frontmatter.allowedTools.join(", ")}
        </p>
      )}
      <h5>{t("skills.refs")}</h5>
      <ul class="skill-refs">
        {detail.refs.map((r) => (
          <li key={r.path} class={`skill-ref health-${r.health.state}`}>
            <code>{r.path}</code> · {t(`skills.health.${r.health.state}` as TextKey)}
            {r.health.detail && <span class="detail"> ({r.health.detail})</span>}
            {r.hops.length > 0 && <span class="hops"> · {t("skills.hops", { n: r.hops.length })}</span>}
            {" · "}
            {r.reachedBy.map(agentLabel).join(", ")}
          </li>
        ))}
      </ul>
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
            {detail.files.map((f) => (
              <li key={f.path}>
                <button class="link skill-file" data-path={f.path} onClick={() => setOpen(f.path)}>
                  {f.path}
                </button>{" "}
                <span class="bytes">{t("skills.bytes", { n: f.bytes })}</span>
              </li>
            ))}
          </ul>
          {open && (
            <SkillEditor
              key={open}
              api={api}
              project={project}
              body={detail.primary}
              rel={open}
              onClose={() => setOpen(null)}
            />
          )}
        </>
      )}
    </div>
  );
}

interface Loaded {
  text: string;
  rev: FileRev;
  readOnly: "binary" | "truncated" | null;
  bytes: number;
}

/** One file of a skill body, saved in place against the revision it was read at. */
export function SkillEditor(props: {
  api: TypedCall;
  project: string | null;
  body: string;
  rel: string;
  onClose: () => void;
}) {
  const { api, project, body, rel } = props;
  const [files, setFiles] = useState<SkillFile[]>([]);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [draft, setDraft] = useState("");
  const [status, setStatus] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const [busy, setBusy] = useState(false);

  const load = async () => {
    setBusy(true);
    try {
      const f = await api("tools_read_skill_file", { cwd: project, body, rel });
      // Saving the shown text of a binary or cut-off file would destroy it.
      const readOnly = f.binary ? "binary" : f.truncated ? "truncated" : null;
      setLoaded({ text: f.text, rev: f.rev, readOnly, bytes: f.bytes });
      setDraft(f.text);
      setStale(false);
      setStatus(null);
    } catch (e) {
      setLoaded(null);
      setStatus(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    api("tools_list_skill_files", { cwd: project, body })
      .then((l) => setFiles(l.files))
      .catch(() => setFiles([]));
    void load();
  }, [body, rel]);

  const save = async () => {
    if (!loaded || loaded.readOnly) return;
    setBusy(true);
    try {
      const rev = await api("tools_write_skill_file", { cwd: project, body, rel, text: draft, rev: loaded.rev });
      setLoaded({ ...loaded, text: draft, rev, bytes: rev.bytes });
      setStatus(t("skills.saved"));
      setStale(false);
    } catch (e) {
      const message = errorText(e);
      setStatus(message);
      setStale(isChangedOnDisk(message));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="skill-editor" role="dialog" aria-label={rel} data-rel={rel}>
      <header>
        <code>{rel}</code>
        {files.length > 0 && <span class="count">{t("skills.fileCount", { n: files.length })}</span>}
        <button class="link close-editor" onClick={props.onClose}>
          {t("skills.closeEditor")}
        </button>
      </header>
      {loaded?.readOnly && (
        <p class="read-only" role="note">
          {t(loaded.readOnly === "binary" ? "skills.readOnlyBinary" : "skills.readOnlyTruncated")}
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
      {status && (
        <p class={"editor-status" + (stale ? " stale" : "")} role="status">
          {status}
        </p>
      )}
      <div class="editor-actions">
        {stale && (
          <button class="reload" disabled={busy} onClick={() => void load()}>
            {t("skills.reload")}
          </button>
        )}
        <button
          class="save"
          disabled={busy || !loaded || loaded.readOnly !== null || draft === loaded.text}
          onClick={() => void save()}
        >
          {t("skills.save")}
        </button>
      </div>
    </div>
  );
}
