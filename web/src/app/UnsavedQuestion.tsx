import { useEffect, useRef } from "preact/hooks";
import { t, tn } from "../i18n";
import { useUnsavedWork } from "./unsaved";

const OPENING_QUOTES = "“「‘\"'";
const CLOSING_QUOTES = "”」’\"'";

/** `text` with the quoted `name` in it drawn as one unbreakable piece, its quotes
 * included, cut with an ellipsis where it is wider than the question. */
export function withWholeName(text: string, name: string | null) {
  const at = name ? text.indexOf(name) : -1;
  if (!name || at < 0) return text;
  let from = at;
  let to = at + name.length;
  if (from > 0 && OPENING_QUOTES.includes(text[from - 1])) from--;
  if (to < text.length && CLOSING_QUOTES.includes(text[to])) to++;
  return (
    <>
      {text.slice(0, from)}
      <span class="whole-name" title={name}>
        {text.slice(from, to)}
      </span>
      {text.slice(to)}
    </>
  );
}

/** The page's one question before unsaved work is dropped (see unsaved.ts): it names the
 * work, and says when discarding it also closes the window. */
export function UnsavedQuestion() {
  const registry = useUnsavedWork();
  const q = registry.question();
  const keep = useRef<HTMLButtonElement>(null);
  const open = q !== null;
  useEffect(() => {
    if (!open) return;
    keep.current?.focus();
    // Escape keeps the work; the question takes the key before any dialog beneath it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      registry.keep();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open, registry]);
  if (!q) return null;
  const title =
    q.labels.length === 1
      ? t(q.itself ? "unsaved.titleItself" : "unsaved.titleFor", { what: q.labels[0] })
      : tn("unsaved.title", q.labels.length);
  return (
    <div class="unsaved-backdrop">
      <div
        class="unsaved-question leave-question"
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        data-closes={q.closes}
      >
        <header>
          <h4>{q.labels.length === 1 ? withWholeName(title, q.names[0]) : title}</h4>
        </header>
        <div class="unsaved-body">
          {q.labels.length > 1 && (
            <ul class="unsaved-works">
              {q.labels.map((l, i) => (
                <li key={i}>{withWholeName(l, q.names[i])}</li>
              ))}
            </ul>
          )}
          <p>{t(q.closes ? "unsaved.body.close" : "unsaved.body")}</p>
        </div>
        <footer>
          <button class="keep-editing primary" ref={keep} onClick={() => registry.keep()}>
            {t("unsaved.keep")}
          </button>
          <button class="discard-changes danger" onClick={() => registry.discard()}>
            {t(q.closes ? "unsaved.discardClose" : "unsaved.discard")}
          </button>
        </footer>
      </div>
    </div>
  );
}
