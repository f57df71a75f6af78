// One text in the four languages the page offers: English, Simplified Chinese,
// Traditional Chinese and Japanese (in that order).
export type Row = readonly [en: string, zh: string, zhTW: string, ja: string];

/** A text that reads the same in every language (a name, or the system's own words). */
export const same = (s: string): Row => [s, s, s, s];
