// The page's two ways of writing a moment: a date with its time, and a date
// alone, both in the conventions of the chosen language. Every screen writes
// its dates through these, so one page never shows two formats.
import { locale } from "./index";

type Moment = number | string | Date;

function toDate(value: Moment): Date {
  return value instanceof Date ? value : new Date(value);
}

/** A date and its time to the minute (to the second where moments a few
 * seconds apart must stay apart, as a transcript's messages). A text that
 * names no moment is shown as it stands. */
export function formatDateTime(value: Moment, opts: { seconds?: boolean; locale?: string } = {}): string {
  const d = toDate(value);
  if (Number.isNaN(d.getTime())) return typeof value === "string" ? value : "";
  return new Intl.DateTimeFormat(opts.locale ?? locale(), {
    dateStyle: "medium",
    timeStyle: opts.seconds ? "medium" : "short",
  }).format(d);
}

/** A calendar day given as YYYY-MM-DD, the same day wherever the page runs. */
export function formatDay(day: string, opts: { locale?: string } = {}): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return new Intl.DateTimeFormat(opts.locale ?? locale(), { dateStyle: "medium", timeZone: "UTC" }).format(d);
}
