// A text area reads every line end as "\n", so a file written with CR LF would be saved
// back with every line end changed, the ones the user never touched included. The editor
// shows such a file with "\n" and saves it with the ends it had; a file that mixes its ends
// cannot be saved that way and opens read-only.

/** How a file ends its lines: all "\n", all "\r\n", or a mix (with any lone "\r"). */
export type LineEnds = "lf" | "crlf" | "mixed";

export function lineEnds(text: string): LineEnds {
  let cr = 0;
  let lf = 0;
  let crlf = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      cr++;
      if (text.charCodeAt(i + 1) === 10) crlf++;
    } else if (c === 10) lf++;
  }
  if (cr === 0) return "lf";
  return crlf === cr && crlf === lf ? "crlf" : "mixed";
}

/** The text as the text area holds it. */
export function forEditing(text: string, ends: LineEnds): string {
  return ends === "crlf" ? text.replaceAll("\r\n", "\n") : text;
}

/** The edited text with the file's own line ends back. */
export function forSaving(draft: string, ends: LineEnds): string {
  return ends === "crlf" ? draft.replaceAll("\n", "\r\n") : draft;
}
