import { describe, expect, it } from "vitest";
import { chooseLanguage } from "./choose";

describe("chooseLanguage", () => {
  it.each([
    [null, ["fr-FR", "zh-CN", "en"], "zh"],
    [null, ["zh-Hant"], "zh-TW"],
    [null, ["zh-TW"], "zh-TW"],
    [null, ["zh-HK"], "zh-TW"],
    [null, ["zh-MO"], "zh-TW"],
    [null, ["ZH-hant-tw"], "zh-TW"],
    [null, ["zh-Hans-SG"], "zh"],
    [null, ["ja-JP", "zh"], "ja"],
    [null, ["de", "en-GB", "ja"], "en"],
    [null, ["de", "fr"], "en"],
    [null, [], "en"],
    ["ja", ["zh-CN"], "ja"],
    ["zh-TW", ["en"], "zh-TW"],
    ["fr", ["zh-TW"], "zh-TW"],
    ["", ["ja"], "ja"],
  ])("stored %j, browser %j -> %s", (stored, langs, want) => {
    expect(chooseLanguage(stored, langs)).toBe(want);
  });
});
