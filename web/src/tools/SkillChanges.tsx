import { formatDateTime } from "../i18n/dates";
import { useEffect, useRef, useState } from "preact/hooks";
import { locale, t, tn, type TextKey } from "../i18n";
import type { TypedCall } from "../api";
import { Icon } from "../ui/icons";
import { Diff } from "../transcript/Blocks";
import { unsaved as unsavedWork, useAsked } from "../app/unsaved";
import {
  choicesComplete,
  destructiveSteps,
  fileCounts,
  isSettledNotice,
  isStalePreview,
  keyOfConflict,
  leavesNoBody,
  previewOutcome,
  resolveItems,
  STEP_ICONS,
  touchesFile,
  undoneSteps,
  validSkillName,
  type AdoptConflict,
  type ConflictSide,
  type FileStatus,
  type OpenFile,
  type ResolutionChoice,
  type SkillChange,
  type WriteReport,
  type WriteStep,
} from "./skill_changes";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A change the user started: what to send, and how to name it in the dialog. */
export interface ChangeRequest {
  change: SkillChange;
  title: string;
  /** The entries through which the skill's folders are read when the change is asked for:
   * a change that removes them all leaves an open file of the skill unreadable. */
  reads?: string[];
}

/** Where the page's registry holds the answers chosen for an adoption's conflicts. */
const CONFLICT_CHOICES = "tools:skill-conflicts";

type Phase =
  | { at: "previewing" }
  | { at: "conflicts"; report: WriteReport }
  | { at: "confirm"; report: WriteReport }
  | { at: "applying"; report: WriteReport }
  | { at: "applied"; report: WriteReport }
  | { at: "nothing" }
  | { at: "expired" }
  | { at: "failed"; message: string; applied: boolean };

function send(
  api: TypedCall,
  project: string | null,
  change: SkillChange,
  ticket: string | null,
): Promise<WriteReport> {
  const flags = { cwd: project, dryRun: ticket === null, ticket };
  switch (change.command) {
    case "tools_adopt_skills":
      return api(change.command, { ...change.args, ...flags });
    case "tools_toggle_skill":
      return api(change.command, { ...change.args, ...flags });
    case "tools_delete_skill":
      return api(change.command, { ...change.args, ...flags });
    case "tools_delete_body":
      return api(change.command, { ...change.args, ...flags });
    case "tools_unlink_ref":
      return api(change.command, { ...change.args, ...flags });
    case "tools_repair_links":
      return api(change.command, { ...change.args, ...flags });
  }
}

function Busy(props: { text: string }) {
  return (
    <p class="change-busy" role="status" aria-live="polite">
      <Icon name="refresh" class="spin" />
      <span>{props.text}</span>
    </p>
  );
}

function Steps(props: { steps: WriteStep[] }) {
  return (
    <ol class="change-steps">
      {props.steps.map((s, i) => (
        <li key={i} class={`change-step step-${s.kind}` + (s.done ? " done" : "")} data-kind={s.kind}>
          <span class="step-icon">
            <Icon name={s.done ? "check" : STEP_ICONS[s.kind]} />
          </span>
          <span class="step-kind">{t(`skills.step.${s.kind}` as TextKey)}</span>
          <span class="step-where">
            <code class="step-path">{s.path}</code>
            {s.note === "deadLink" && <span class="badge off">{t("skills.step.deadLink")}</span>}
            {s.target !== null && (
              <span class="step-to">
                <Icon name="chevronRight" class="step-arrow" />
                <code class="step-target">{s.target}</code>
              </span>
            )}
          </span>
        </li>
      ))}
    </ol>
  );
}

/** Runs one skill change: preview, conflicts answered and previewed again, confirmation,
 * apply with the preview's ticket, then `onApplied` so the caller rescans. */
/** A change dialog's title, with its close button unless closing is not allowed now. */
function DialogHeader(props: { title: string; onClose?: () => void }) {
  return (
    <header>
      <h4>{props.title}</h4>
      {props.onClose && (
        <button
          class="icon"
          onClick={props.onClose}
          title={t("skills.change.close")}
          aria-label={t("skills.change.close")}
        >
          <Icon name="close" />
        </button>
      )}
    </header>
  );
}

export function ChangeFlow(props: {
  api: TypedCall;
  project: string | null;
  request: ChangeRequest;
  onApplied: () => void;
  onClose: () => void;
  /** The open file while it has unsaved edits. When the planned change moves or removes
   * it, the dialog says so and offers to keep editing instead; applying then drops the
   * edits through `onDiscard`. */
  unsavedFile?: OpenFile | null;
  onDiscard?: () => void;
}) {
  const { api, project } = props;
  const [change, setChange] = useState<SkillChange>(props.request.change);
  const [phase, setPhase] = useState<Phase>({ at: "previewing" });
  const [round, setRound] = useState(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  useEffect(() => {
    setPhase({ at: "previewing" });
    send(api, project, change, null)
      .then((report) => {
        if (!alive.current) return;
        const outcome = previewOutcome(report);
        setPhase(
          outcome === "nothing"
            ? { at: "nothing" }
            : outcome === "expired"
              ? { at: "expired" }
              : { at: outcome, report },
        );
      })
      .catch((e) => {
        if (!alive.current) return;
        const message = errorText(e);
        setPhase({ at: "failed", message, applied: false });
        // Settling the earlier change changed the stores: show them as they now stand.
        if (isSettledNotice(message)) props.onApplied();
      });
  }, [change, round]);

  const apply = async (report: WriteReport) => {
    if (!report.ticket) {
      setPhase({ at: "expired" });
      return;
    }
    setPhase({ at: "applying", report });
    try {
      const done = await send(api, project, change, report.ticket);
      if (!alive.current) return;
      const undone = undoneSteps(done);
      setPhase(
        undone.length === 0
          ? { at: "applied", report: done }
          : { at: "failed", message: tn("skills.change.notDone", undone.length), applied: true },
      );
    } catch (e) {
      if (alive.current) setPhase({ at: "failed", message: errorText(e), applied: true });
    }
    // Whatever the answer, the disk may have changed: show it as it now stands.
    props.onApplied();
  };

  // Every close of the dialog asks first while conflict answers are chosen and not yet
  // previewed again; without them it closes at once.
  const close = () => unsavedWork.leave((_, id) => id === CONFLICT_CHOICES, props.onClose);
  // Escape closes the dialog, except while the apply runs: its answer must be seen.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && phase.at !== "applying") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phase.at, props.onClose]);

  const keepRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (phase.at === "confirm") keepRef.current?.focus();
  }, [phase.at]);

  const again = () => setRound((r) => r + 1);
  const title = props.request.title;

  let body;
  let actions;
  switch (phase.at) {
    case "previewing":
      body = <Busy text={t("skills.change.previewing")} />;
      actions = <button onClick={props.onClose}>{t("tools.cancel")}</button>;
      break;
    case "conflicts":
      return (
        <ConflictDialog
          title={title}
          report={phase.report}
          onResolve={(choices) => {
            if (change.command !== "tools_adopt_skills") return;
            setChange({ ...change, args: { ...change.args, items: resolveItems(change.args.items, choices) } });
          }}
          onClose={close}
        />
      );
    case "confirm": {
      const deletions = destructiveSteps(phase.report.steps);
      const file = props.unsavedFile ?? null;
      const steps = phase.report.steps;
      // The edits are at stake when the file goes, and also when the skill is left with no
      // folder to read: the editor could then no longer save it.
      const at: "file" | "body" | null =
        file === null
          ? null
          : touchesFile(steps, file)
            ? "file"
            : leavesNoBody(steps, props.request.reads ?? [])
              ? "body"
              : null;
      const unsaved = at !== null && file !== null ? file.rel : null;
      body = (
        <>
          {unsaved !== null && (
            <p class="change-warning change-unsaved" role="alert">
              <Icon name="warning" />
              <span>
                {t(at === "body" ? "skills.change.unsavedNoBody" : "skills.change.unsaved", { file: unsaved })}
              </span>
            </p>
          )}
          <p class="change-lead">{tn("skills.change.planned", phase.report.steps.length)}</p>
          <Steps steps={phase.report.steps} />
          {deletions > 0 && (
            <p class="change-warning" role="note">
              <Icon name="warning" />
              <span>{tn("skills.change.deletes", deletions)}</span>
            </p>
          )}
        </>
      );
      // With edits at stake the safe answer is the first one, and applying names its cost.
      actions =
        unsaved !== null ? (
          <>
            <button class="keep-editing primary" ref={keepRef} onClick={props.onClose}>
              {t("skills.leave.keep")}
            </button>
            <button
              class="confirm danger"
              onClick={() => {
                props.onDiscard?.();
                void apply(phase.report);
              }}
            >
              {t("skills.change.discardAndApply")}
            </button>
          </>
        ) : (
          <>
            <button class="confirm primary" onClick={() => void apply(phase.report)}>
              <Icon name="check" />
              {t("tools.confirm")}
            </button>
            <button onClick={props.onClose}>{t("tools.cancel")}</button>
          </>
        );
      break;
    }
    case "applying":
      body = (
        <>
          <Busy text={tn("skills.change.applying", phase.report.steps.length)} />
          <Steps steps={phase.report.steps} />
        </>
      );
      actions = null;
      break;
    case "applied":
      body = (
        <>
          <p class="change-ok" role="status">
            <Icon name="check" />
            <span>{tn("skills.change.applied", phase.report.steps.length)}</span>
          </p>
          <Steps steps={phase.report.steps} />
        </>
      );
      actions = (
        <button class="close-change primary" onClick={props.onClose}>
          {t("skills.change.close")}
        </button>
      );
      break;
    case "nothing":
      body = (
        <p class="change-nothing" role="status">
          <Icon name="check" />
          <span>{t("skills.change.nothing")}</span>
        </p>
      );
      actions = (
        <button class="close-change primary" onClick={props.onClose}>
          {t("skills.change.close")}
        </button>
      );
      break;
    case "expired":
    case "failed": {
      const stale = phase.at === "expired" || isStalePreview(phase.message);
      const settled = phase.at === "failed" && isSettledNotice(phase.message);
      const head = stale ? "skills.change.stale" : settled ? "skills.change.settled" : "skills.change.failed";
      body = (
        <div class="change-failed" role="alert">
          <p class="change-failed-head">
            <Icon name="warning" />
            <span>{t(head)}</span>
          </p>
          {phase.at === "failed" && <pre class="change-error">{phase.message}</pre>}
        </div>
      );
      actions = (
        <>
          <button class="preview-again primary" onClick={again}>
            <Icon name="refresh" />
            {t("skills.change.previewAgain")}
          </button>
          <button class="close-change" onClick={props.onClose}>
            {t("skills.change.close")}
          </button>
        </>
      );
      break;
    }
  }

  return (
    <div class="change-backdrop">
      <div class="change-dialog" role="dialog" aria-modal="true" aria-label={title} data-phase={phase.at}>
        <DialogHeader title={title} onClose={phase.at !== "applying" ? props.onClose : undefined} />
        <div class="change-body">{body}</div>
        {actions && <footer>{actions}</footer>}
      </div>
    </div>
  );
}

const STATUS_ICON: Record<FileStatus, "check" | "edit" | "back" | "moveRight"> = {
  same: "check",
  different: "edit",
  onlyMain: "back",
  onlyExternal: "moveRight",
};

/** A size as people read it: exact bytes when small, else KiB or MiB with one decimal. */
function bytes(n: number): string {
  if (n < 1024) return tn("skills.change.bytes", n);
  const [v, unit] = n < 1024 * 1024 ? [n / 1024, "KiB"] : [n / (1024 * 1024), "MiB"];
  return v.toLocaleString(locale() ?? "en", { maximumFractionDigits: 1 }) + " " + unit;
}

function Side(props: { label: string; side: ConflictSide; kind: "main" | "external" }) {
  const s = props.side;
  return (
    <div class={`conflict-side side-${props.kind}`}>
      <div class="side-label">{props.label}</div>
      <code class="side-path">{s.path}</code>
      <div class="side-meta">
        {tn("skills.conflict.files", s.files)} · {bytes(s.bytes)}
        {s.modified !== null && <> · {formatDateTime(s.modified)}</>}
        {s.truncated && <span class="badge off">{t("skills.truncated")}</span>}
      </div>
    </div>
  );
}

function ConflictCard(props: {
  conflict: AdoptConflict;
  choice: ResolutionChoice | undefined;
  onChoose: (c: ResolutionChoice) => void;
}) {
  const c = props.conflict;
  const counts = fileCounts(c.files);
  const group = "res-" + keyOfConflict(c);
  const choice = props.choice;
  const keepBothName = choice?.kind === "keepBoth" ? choice.name : c.suggestedRename;
  return (
    <section class="conflict" data-name={c.name} data-body={c.external.path}>
      <h5>
        <Icon name="warning" />
        {c.name}
      </h5>
      <div class="conflict-sides">
        <Side
          kind="main"
          label={t(c.mainInStore ? "skills.conflict.main" : "skills.conflict.mainPlanned")}
          side={c.main}
        />
        <Side kind="external" label={t("skills.conflict.external")} side={c.external} />
      </div>
      <details class="conflict-files" open={c.files.length <= 12}>
        <summary>{t("skills.conflict.fileSummary", counts)}</summary>
        <table>
          <tbody>
            {c.files.map((f) => (
              <tr key={f.path} class={`file-${f.status}`} data-status={f.status}>
                <td class="file-status">
                  <Icon name={STATUS_ICON[f.status]} />
                  {t(`skills.conflict.status.${f.status}` as TextKey)}
                </td>
                <td>
                  <code>{f.path}</code>
                </td>
                <td class="num">{f.mainBytes === null ? "" : bytes(f.mainBytes)}</td>
                <td class="num">{f.externalBytes === null ? "" : bytes(f.externalBytes)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </details>
      <div class="conflict-skillmd">
        {c.skillMd === null ? (
          <p class="note">{t("skills.conflict.skillMdNone")}</p>
        ) : c.skillMd.truncated ? (
          <p class="note">{t("skills.conflict.skillMdTooLong")}</p>
        ) : c.skillMd.hunks.length === 0 ? (
          <p class="note">{t("skills.conflict.skillMdSame")}</p>
        ) : (
          <>
            <p class="skillmd-head">
              <code>SKILL.md</code> <span class="plus">+{c.skillMd.plus}</span>{" "}
              <span class="minus">−{c.skillMd.minus}</span>
            </p>
            <Diff hunks={c.skillMd.hunks} />
            {c.skillMd.clipped && <p class="note">{t("skills.conflict.skillMdClipped")}</p>}
          </>
        )}
      </div>
      <fieldset class="resolutions">
        <legend>{t("skills.conflict.choose")}</legend>
        <label>
          <input
            type="radio"
            name={group}
            value="keepMain"
            checked={choice?.kind === "keepMain"}
            onChange={() => props.onChoose({ kind: "keepMain" })}
          />
          {t("skills.resolution.keepMain")}
        </label>
        <label>
          <input
            type="radio"
            name={group}
            value="useExternal"
            checked={choice?.kind === "useExternal"}
            onChange={() => props.onChoose({ kind: "useExternal" })}
          />
          {t("skills.resolution.useExternal")}
        </label>
        <label class="keep-both">
          <input
            type="radio"
            name={group}
            value="keepBoth"
            checked={choice?.kind === "keepBoth"}
            onChange={() => props.onChoose({ kind: "keepBoth", name: keepBothName })}
          />
          {t("skills.resolution.keepBoth")}
          <input
            class="rename"
            type="text"
            spellcheck={false}
            value={keepBothName}
            aria-label={t("skills.resolution.keepBoth")}
            onFocus={() => props.onChoose({ kind: "keepBoth", name: keepBothName })}
            onInput={(e) => props.onChoose({ kind: "keepBoth", name: e.currentTarget.value })}
          />
        </label>
        {choice?.kind === "keepBoth" && !validSkillName(choice.name) && (
          <p class="tools-error">{t("skills.resolution.badName")}</p>
        )}
      </fieldset>
    </section>
  );
}

/** The skills whose two versions differ: both sides, their files, the SKILL.md changes,
 * and the user's choice per skill; answered, the adoption is previewed again. */
function ConflictDialog(props: {
  title: string;
  report: WriteReport;
  onResolve: (choices: Map<string, ResolutionChoice>) => void;
  onClose: () => void;
}) {
  const { report } = props;
  const [choices, setChoices] = useState(() => new Map<string, ResolutionChoice>());
  // Choices made are the user's work until the change is previewed again: a close of the
  // dialog asks before it drops them.
  useAsked(
    CONFLICT_CHOICES,
    choices.size === 0
      ? null
      : { label: () => t("unsaved.work.skillChoices", { title: props.title }), keeping: "asked", screen: "tools" },
  );
  const complete = choicesComplete(report.conflicts, choices);
  return (
    <div class="change-backdrop">
      <div
        class="change-dialog conflicts"
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        data-phase="conflicts"
      >
        <DialogHeader title={props.title} onClose={props.onClose} />
        <div class="change-body">
          <p class="change-lead">{tn("skills.conflict.lead", report.conflicts.length)}</p>
          {report.conflicts.map((c) => (
            <ConflictCard
              key={keyOfConflict(c)}
              conflict={c}
              choice={choices.get(keyOfConflict(c))}
              onChoose={(r) => setChoices(new Map(choices).set(keyOfConflict(c), r))}
            />
          ))}
          {report.steps.length > 0 && (
            <details class="other-steps">
              <summary>{tn("skills.conflict.otherSteps", report.steps.length)}</summary>
              <Steps steps={report.steps} />
            </details>
          )}
        </div>
        <footer>
          {!complete && <span class="hint">{t("skills.conflict.answerAll")}</span>}
          <button class="preview-again primary" disabled={!complete} onClick={() => props.onResolve(choices)}>
            <Icon name="refresh" />
            {t("skills.change.previewAgain")}
          </button>
          <button onClick={props.onClose}>{t("tools.cancel")}</button>
        </footer>
      </div>
    </div>
  );
}
