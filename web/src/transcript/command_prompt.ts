// A prompt that runs a slash command. Claude Code records it as a user
// message made of tags only: the command's status line, its name and its
// arguments, e.g. <command-message>x is running…</command-message>
// <command-name>/x</command-name> <command-args>do it</command-args>.
// The page shows it as the user typed it, "/x do it", as the session's
// title does; the recorded text stays what search and the disclosure read.

export interface CommandPrompt {
  /** The command as typed, "/x". */
  name: string;
  /** Its arguments, trimmed; empty when there are none. */
  args: string;
  /** The one way the page writes it: the name and the arguments. */
  shown: string;
}

const TAG = /<(command-message|command-name|command-args)>([\s\S]*?)<\/\1>/g;

/** The slash command a prompt's text records, or null when the text is
 * anything else (other text around the tags, or no command name). */
export function commandPrompt(text: string): CommandPrompt | null {
  if (!text.includes("<command-name>")) return null;
  let name: string | null = null;
  let args = "";
  let at = 0;
  for (const m of text.matchAll(TAG)) {
    const start = m.index ?? 0;
    if (text.slice(at, start).trim() !== "") return null;
    at = start + m[0].length;
    if (m[1] === "command-name") name = m[2].trim();
    else if (m[1] === "command-args") args = m[2].trim();
  }
  if (text.slice(at).trim() !== "" || !name) return null;
  return { name, args, shown: args ? `${name} ${args}` : name };
}

/** A prompt's text as the page shows it: a slash command as typed, any other text as it stands. */
export function promptText(text: string): string {
  return commandPrompt(text)?.shown ?? text;
}
