/** Runs `body` as on a system whose conventions write numbers otherwise than
 * the page's languages do (German: 123.456): what the page writes must not
 * follow them. */
export async function underGermanSystem<T>(body: () => T | Promise<T>): Promise<T> {
  const system = Number.prototype.toLocaleString;
  const format = Intl.NumberFormat;
  Number.prototype.toLocaleString = function (this: number, loc?: string | string[], o?: Intl.NumberFormatOptions) {
    return system.call(this, loc ?? "de-DE", o);
  };
  (Intl as { NumberFormat: unknown }).NumberFormat = function (loc?: string | string[], o?: Intl.NumberFormatOptions) {
    return new format(loc ?? "de-DE", o);
  };
  try {
    return await body();
  } finally {
    Number.prototype.toLocaleString = system;
    (Intl as { NumberFormat: unknown }).NumberFormat = format;
  }
}
