// What the statistics screen measures when it opens. A session's statistics
// are reached from its transcript and are never the screen's own choice: the
// rail opens the scope and period last chosen on the screen (kept across
// restarts), not the session last looked at.
import { KEYS, readText, writeText, type KeyValueStore } from "../prefs";

const isSession = (scope: string) => scope.startsWith("session:");

export class StatsChoice {
  constructor(private readonly kv: KeyValueStore) {}

  /** The scope last chosen on the screen. */
  chosenScope(): string {
    const stored = readText(this.kv, KEYS.statsScope);
    return stored && !isSession(stored) ? stored : "all";
  }

  chosenRange(): string {
    return readText(this.kv, KEYS.statsRange) ?? "days30";
  }

  /** The screen changed its scope or period; one session's is not kept. */
  chose(scope: string, range: string): void {
    if (isSession(scope)) return;
    writeText(this.kv, KEYS.statsScope, scope);
    writeText(this.kv, KEYS.statsRange, range);
  }
}
