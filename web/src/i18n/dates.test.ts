import { afterEach, describe, expect, it } from "vitest";
import { formatDateTime, formatDay } from "./dates";
import { setLanguage, type Lang } from "./index";

describe("dates", () => {
  afterEach(() => setLanguage("en"));
  // Local time, as the page shows it.
  const moment = new Date(2026, 11, 15, 5, 1, 4);

  it.each<[Lang, string, string, string]>([
    ["en", "Dec 15, 2026, 5:01 AM", "Dec 15, 2026, 5:01:04 AM", "Dec 15, 2026"],
    ["zh", "2026年12月15日 05:01", "2026年12月15日 05:01:04", "2026年12月15日"],
    ["zh-TW", "2026年12月15日 清晨5:01", "2026年12月15日 清晨5:01:04", "2026年12月15日"],
    ["ja", "2026/12/15 5:01", "2026/12/15 5:01:04", "2026/12/15"],
  ])("writes a moment, the same to the second, and its day in %s alike", (lang, minute, second, day) => {
    setLanguage(lang);
    // A time in milliseconds, a recorded time stamp and a date give one text.
    expect(formatDateTime(moment.getTime())).toBe(minute);
    expect(formatDateTime(moment.toISOString())).toBe(minute);
    expect(formatDateTime(moment)).toBe(minute);
    expect(formatDateTime(moment, { seconds: true })).toBe(second);
    expect(formatDay("2026-12-15")).toBe(day);
  });

  it("takes another screen's language where one is given", () => {
    setLanguage("en");
    expect(formatDateTime(moment, { locale: "ja" })).toBe("2026/12/15 5:01");
  });

  it("shows what names no moment as it stands", () => {
    expect(formatDateTime("not a time")).toBe("not a time");
    expect(formatDateTime(Number.NaN)).toBe("");
    expect(formatDay("2026-13")).toBe("2026-13");
  });
});
