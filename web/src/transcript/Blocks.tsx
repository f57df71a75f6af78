import { formatDateTime } from "../i18n/dates";
import { Component } from "preact";
import { useState } from "preact/hooks";
import { t, tn } from "../i18n";
import type { Block, DiffHunk, Msg, Note } from "../model";
import { hunkHeader } from "./hunk_header";
import { isSafeImageSrc, renderMarkdown } from "./markdown";
import type { Item } from "./rows";
import { ChildThreadLinks } from "../subagents/links";
import { Guard } from "../ui/Guard";
import { Icon } from "../ui/icons";
import "./transcript.css";

/** The identity the backend gives the marker of entries left out of a session too large to show whole. */
export const CUT_MESSAGE_ID = "session-cut";

function Markdown(props: { text: string }) {
  // The HTML comes from Markdown only and has been through DOMPurify.
  return <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(props.text) }} />;
}

const CLAMP_LINES = 24;

/** Plain text in a monospace box, clamped to a few dozen lines until asked. */
function Pre(props: { text: string; class?: string }) {
  const [open, setOpen] = useState(false);
  const lines = props.text.split("\n");
  const long = lines.length > CLAMP_LINES || props.text.length > 6000;
  const shown = !long || open ? props.text : lines.slice(0, CLAMP_LINES).join("\n").slice(0, 6000);
  return (
    <div class={"pre-box " + (props.class ?? "")}>
      <pre>{shown}</pre>
      {long && (
        <button class="link-button" onClick={() => setOpen(!open)}>
          {open ? t("block.showLess") : tn("block.showMore", lines.length)}
        </button>
      )}
    </div>
  );
}

/** Tool input is JSON text; show it indented when it parses. */
function prettyInput(s: string): string {
  const trimmed = s.trim();
  if (!(trimmed.startsWith("{") || trimmed.startsWith("["))) return s;
  try {
    return JSON.stringify(JSON.parse(trimmed), null, 2);
  } catch {
    return s;
  }
}

/** Hunks of a line diff, drawn as the transcript draws a patch; the skill conflict view reuses it. */
export function Diff(props: { hunks: DiffHunk[] }) {
  return (
    <div class="diff">
      {props.hunks.map((h, hi) => (
        <table key={hi} class="diff-hunk">
          <tbody>
            <tr class="diff-head">
              <td colSpan={3}>{hunkHeader(h)}</td>
            </tr>
            {h.lines.map((l, li) => (
              <tr key={li} class={"diff-" + (l.kind === "add" || l.kind === "del" ? l.kind : "ctx")}>
                <td class="ln">{l.oldNo ?? ""}</td>
                <td class="ln">{l.newNo ?? ""}</td>
                <td class="code">
                  <span class="sign">{l.kind === "add" ? "+" : l.kind === "del" ? "-" : " "}</span>
                  {l.text}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ))}
    </div>
  );
}

function Image(props: { block: Block }) {
  const b = props.block;
  if (!b.imageUnavailable && isSafeImageSrc(b.imageSrc)) {
    return (
      <figure class="image">
        <img src={b.imageSrc} alt={b.inlinePlaceholder ?? ""} loading="lazy" />
        {b.inlinePlaceholder && <figcaption>{b.inlinePlaceholder}</figcaption>}
      </figure>
    );
  }
  // Only data: URLs are drawn; a local path or a remote URL is never handed
  // to the page as an image source.
  return (
    <div class="image-unavailable">
      {b.imageSrc && !b.imageUnavailable ? t("block.imageNotShown", { path: b.imageSrc }) : t("block.imageUnavailable")}
      {b.inlinePlaceholder ? " " + b.inlinePlaceholder : ""}
    </div>
  );
}

function ToolResultBody(props: { result: Block | null; images: Block[]; withDiff: boolean }) {
  const r = props.result;
  return (
    <div class={"tool-result" + (r?.isError ? " is-error" : "")}>
      <div class="tool-label">
        {r
          ? r.isError
            ? t("block.error")
            : t("block.result")
          : props.images.length > 0
            ? t("block.result")
            : t("block.noResult")}
      </div>
      {r?.text ? <Pre text={r.text} /> : null}
      {props.withDiff && r?.diff && r.diff.length > 0 && <Diff hunks={r.diff} />}
      {props.images.map((im, i) => (
        <Image key={i} block={im} />
      ))}
    </div>
  );
}

/** A web search's call: the session keeps the search alone, never what it found. */
const SEARCH_TOOL = "web_search";

function ToolCall(props: { use: Block; result: Block | null; images: Block[] }) {
  const u = props.use;
  const [open, setOpen] = useState(false);
  const error = props.result?.isError;
  const answered = props.result !== null || props.images.length > 0;
  // A command's exit code comes with its result; a call may carry its own.
  const exitCode = u.exitCode ?? props.result?.exitCode;
  const search = u.toolName === SEARCH_TOOL && !answered;
  // An edit's change is worth seeing without opening the call; it may sit on
  // the call itself or on the result that answered it.
  const diffOwner =
    u.diff && u.diff.length > 0 ? u : props.result?.diff && props.result.diff.length > 0 ? props.result : null;
  const path = u.filePath ?? props.result?.filePath ?? null;
  return (
    <div class={"tool" + (error ? " is-error" : "")}>
      <button class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name={open ? "chevronDown" : "chevronRight"} class="chev" />
        <span class="tool-name">{u.toolName ?? t("block.tool")}</span>
        {u.mcpService && (
          <span class="badge">
            MCP {u.mcpService}
            {u.mcpApp ? " / " + u.mcpApp : ""}
          </span>
        )}
        {path && <span class="tool-path">{path}</span>}
        {exitCode !== undefined && exitCode !== null && (
          <span class="badge">{t("block.exitCode", { n: exitCode })}</span>
        )}
        {u.codeModeParentId && <span class="badge">{t("block.insideCall", { id: u.codeModeParentId })}</span>}
        {/* A call answered with images alone (a generated one) has a result; a search
            without one lost nothing and says so in its body. */}
        {!answered && !search && <span class="badge muted">{t("block.noResult")}</span>}
        {error && <span class="badge err">{t("block.error")}</span>}
      </button>
      <ChildThreadLinks ids={props.result?.childThreadIds} />
      {diffOwner && (
        <div class="tool-diff">
          <div class="tool-label">
            {t("block.changes", { path: path ?? "" })}
            {u.fileChangeType ? ` (${u.fileChangeType})` : ""}
          </div>
          <Diff hunks={diffOwner.diff!} />
        </div>
      )}
      {open && (
        <div class="tool-body">
          {u.toolInput && (
            <>
              <div class="tool-label">{t("block.input")}</div>
              <Pre text={prettyInput(u.toolInput)} />
            </>
          )}
          {/* The head says when nothing answered: the body does not say it again. */}
          {answered && <ToolResultBody result={props.result} images={props.images} withDiff={false} />}
          {search && <div class="muted small">{t("block.searchResultsNotKept")}</div>}
        </div>
      )}
    </div>
  );
}

function Thinking(props: { block: Block }) {
  const b = props.block;
  return (
    <details class="thinking">
      <summary>{t("block.thinking")}</summary>
      {b.text ? <Markdown text={b.text} /> : null}
      {b.thinkingUnavailable && <div class="muted">{t("block.thinkingUnavailable")}</div>}
    </details>
  );
}

function AgentEvent(props: { block: Block }) {
  const b = props.block;
  const act =
    b.agentActivity === "started"
      ? t("block.agentStarted")
      : b.agentActivity === "completed"
        ? t("block.agentCompleted")
        : b.agentActivity;
  return (
    <div class="agent-event">
      <div class="tool-label">
        {t("block.agent")}
        {b.agentAuthor ? ": " + b.agentAuthor : ""}
        {act ? " · " + act : ""}
      </div>
      {b.text && <Markdown text={b.text} />}
      <ChildThreadLinks ids={b.childThreadIds} />
    </div>
  );
}

function Question(props: { block: Block }) {
  const q = props.block.questionReply!;
  return (
    <div class="question">
      <div class="q">
        <span class="tool-label">{t("block.question")}</span> <span class="muted">{q.toolName}</span>
        <Markdown text={q.question} />
      </div>
      <div class="a">
        <span class="tool-label">{t("block.answer")}</span>
        <Markdown text={q.answer} />
      </div>
      {!q.linked && <div class="muted small">{t("block.unlinked")}</div>}
    </div>
  );
}

const TASK_STATUSES = ["pending", "in_progress", "completed"] as const;

/** A task's status in the page's language; one it does not know as recorded. */
function taskStatus(status: string): string {
  return (TASK_STATUSES as readonly string[]).includes(status)
    ? t(`task.${status as (typeof TASK_STATUSES)[number]}`)
    : status;
}

function Todo(props: { block: Block }) {
  const s = props.block.piTodoSummary!;
  return (
    <div class="todo">
      <div class="tool-label">{t("block.tasks", { done: s.completed, total: s.total })}</div>
      <ul>
        {s.tasks.map((task, i) => (
          <li key={i} class={"todo-" + task.status}>
            {task.subject} <span class="muted">({taskStatus(task.status)})</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ItemView(props: { item: Item }) {
  const it = props.item;
  switch (it.kind) {
    case "text":
      return (
        <>
          <Markdown text={it.block.text ?? ""} />
          {it.block.piTodoSummary && <Todo block={it.block} />}
        </>
      );
    case "command":
      return (
        <div class="command-prompt">
          <p class="command-line">
            <code class="command-name">{it.command.name}</code>
            {it.command.args && <span class="command-args"> {it.command.args}</span>}
          </p>
          <details class="command-recorded">
            <summary>{t("block.recordedText")}</summary>
            <Pre text={it.block.text ?? ""} />
          </details>
        </div>
      );
    case "thinking":
      return <Thinking block={it.block} />;
    case "tool":
      return <ToolCall use={it.use} result={it.result} images={it.images} />;
    case "orphanResult":
      return (
        <div class="tool orphan">
          <div class="tool-head static">
            <span class="tool-name">{t("block.orphanResult")}</span>
          </div>
          <ToolResultBody result={it.block} images={it.images} withDiff />
          <ChildThreadLinks ids={it.block.childThreadIds} />
        </div>
      );
    case "image":
      return <Image block={it.block} />;
    case "file":
      return (
        <div class="file-ref">
          <span class="badge">{it.block.isDir ? t("block.directory") : t("block.file")}</span>{" "}
          <code>{it.block.filePath}</code>
        </div>
      );
    case "agent":
      return <AgentEvent block={it.block} />;
    case "question":
      return <Question block={it.block} />;
    case "system":
      return (
        <div class="system-event">
          <div class="tool-label">{t("block.systemEvent")}</div>
          <Pre text={it.block.text ?? ""} />
        </div>
      );
    default:
      return (
        <div class="unknown-block">
          <div class="tool-label">{t("block.unknown", { kind: it.block.kind })}</div>
          {it.block.text && <Pre text={it.block.text} />}
        </div>
      );
  }
}

const META_KEYS = ["compact", "meta", "task-notification", "system", "command-output", "teammate-message"] as const;

export function metaLabel(kind: string): string {
  return (META_KEYS as readonly string[]).includes(kind)
    ? t(("meta." + kind) as `meta.${(typeof META_KEYS)[number]}`)
    : t("meta.other");
}

interface MessageProps {
  msg: Msg;
  items: Item[];
  index: number;
  lang: string;
}

/** A drawn message changes only with its record, its items or the language;
 * skipping the rest keeps scrolling through long sessions cheap. */
export class MessageView extends Component<MessageProps> {
  shouldComponentUpdate(next: MessageProps): boolean {
    const p = this.props;
    return next.msg !== p.msg || next.items !== p.items || next.index !== p.index || next.lang !== p.lang;
  }
  render() {
    return (
      <Guard resetKey={this.props.msg} fallback={() => <PlainMessage {...this.props} />}>
        <MessageBody {...this.props} />
      </Guard>
    );
  }
}

/** A message whose drawing failed: its texts as they stand. */
function PlainMessage(props: MessageProps) {
  const m = props.msg;
  const text = (Array.isArray(m.blocks) ? m.blocks : [])
    .map((b) => b?.text ?? b?.toolInput ?? "")
    .filter((s) => typeof s === "string" && s !== "")
    .join("\n\n");
  return (
    <article class="msg plain-fallback" data-msg-index={props.index}>
      <header class="msg-head">
        <span class="role">{String(m.role ?? "")}</span>
      </header>
      <pre class="md-plain">{text}</pre>
    </article>
  );
}

const NOTE_KINDS = ["inherited", "forked", "renamed", "reviewStarted", "reviewFinished"] as const;
type NoteKind = (typeof NOTE_KINDS)[number];

function noteKind(note: Note): NoteKind | null {
  return (NOTE_KINDS as readonly string[]).includes(note.kind) ? (note.kind as NoteKind) : null;
}

/** What a review looked at, when nothing recorded says it. */
function reviewTarget(v: Record<string, string>): string | null {
  switch (v.target) {
    case "uncommitted":
      return t("review.uncommitted");
    case "branch":
      return t("review.branch", { branch: v.branch ?? "" });
    case "commit":
      return v.title
        ? t("review.commitTitled", { sha: v.sha ?? "", title: v.title })
        : t("review.commit", { sha: v.sha ?? "" });
    default:
      return null;
  }
}

/** A review's verdict: the two the model is asked to choose from in the page's language,
 * any other as written. */
function reviewVerdict(v: Record<string, string>): string | null {
  const parts: string[] = [];
  if (v.verdict !== undefined) {
    const said = v.verdict.trim().toLowerCase();
    parts.push(
      said === "patch is correct"
        ? t("review.correct")
        : said === "patch is incorrect"
          ? t("review.incorrect")
          : v.verdict,
    );
  }
  if (v.confidence !== undefined) parts.push(t("review.confidence", { n: v.confidence }));
  return parts.length > 0 ? parts.join(" · ") : null;
}

/** The words of a note, in the page's language; its recorded texts follow it. */
function NoteWords(props: { note: Note; kind: NoteKind }) {
  const v = props.note.values ?? {};
  const words =
    props.kind === "inherited"
      ? t("note.inheritedText", { thread: v.thread ?? "" })
      : props.kind === "forked"
        ? t("note.forkedText", { thread: v.thread ?? "" })
        : props.kind === "renamed"
          ? t("note.renamedText", { name: v.name ?? "" })
          : props.kind === "reviewStarted"
            ? reviewTarget(v)
            : reviewVerdict(v);
  return words ? <p class="note-words">{words}</p> : null;
}

function MessageBody(props: MessageProps) {
  const m = props.msg;
  const note = m.note ? noteKind(m.note) : null;
  if (m.note && note) return <NoteMessage {...props} note={m.note} kind={note} />;
  const body = props.items.map((it, i) => <ItemView key={i} item={it} />);
  // The marker of entries left out is no one's message: it says what it stands for.
  const cut = m.msgId === CUT_MESSAGE_ID;
  const role = cut
    ? t("msg.cut")
    : m.role === "assistant"
      ? t("role.assistant")
      : m.role === "user"
        ? t("role.user")
        : m.role;
  return (
    <article
      class={`msg role-${m.role === "assistant" ? "assistant" : "user"}${m.sidechain ? " sidechain" : ""}${m.metaKind || cut ? " meta" : ""}`}
      data-msg-index={props.index}
    >
      <header class="msg-head">
        <span class="role">{role}</span>
        {m.model && <span class="model">{m.model}</span>}
        {m.sidechain && <span class="badge">{t("msg.sidechain")}</span>}
        {m.phase === "commentary" && <span class="badge">{t("msg.commentary")}</span>}
        {m.metaKind && <span class="badge">{metaLabel(m.metaKind)}</span>}
        <time class="ts" dateTime={m.timestamp ?? undefined}>
          {m.timestamp ? formatDateTime(m.timestamp, { seconds: true }) : ""}
        </time>
      </header>
      {m.metaKind && m.metaKind !== "teammate-message" ? (
        <details class="meta-body">
          <summary>{metaLabel(m.metaKind)}</summary>
          {body}
        </details>
      ) : (
        <div class="msg-body">{body}</div>
      )}
    </article>
  );
}

/** A note of the program's own, such as the edges of what a fork inherited, a session's name
 * or a review's start and end: marked as such, never as someone's message, and worded in the
 * page's language. A fork's or a name's note holds nothing but the value its words name. */
function NoteMessage(props: MessageProps & { note: Note; kind: NoteKind }) {
  const m = props.msg;
  const named = props.kind === "inherited" || props.kind === "forked" || props.kind === "renamed";
  return (
    <article class={`msg note note-${props.kind} meta`} data-msg-index={props.index}>
      <header class="msg-head">
        <span class="role">{t(`note.${props.kind}`)}</span>
        {m.model && <span class="model">{m.model}</span>}
        <time class="ts" dateTime={m.timestamp ?? undefined}>
          {m.timestamp ? formatDateTime(m.timestamp, { seconds: true }) : ""}
        </time>
      </header>
      <div class="msg-body">
        <NoteWords note={props.note} kind={props.kind} />
        {!named && props.items.map((it, i) => <ItemView key={i} item={it} />)}
      </div>
    </article>
  );
}
