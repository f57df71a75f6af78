// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { isSafeImageSrc, markdownCacheSize, renderMarkdown } from "./markdown";

function dom(html: string): HTMLElement {
  const d = document.createElement("div");
  d.innerHTML = html;
  return d;
}

describe("markdown of untrusted transcript text", () => {
  it("shows raw HTML as text and keeps Markdown formatting", () => {
    const d = dom(
      renderMarkdown(
        '**bold** <script>alert(1)</script>\n\n<img src=x onerror="alert(2)">\n\n<div onclick="x()">hi</div>',
      ),
    );
    expect(d.querySelector("strong")?.textContent).toBe("bold");
    expect(d.querySelector("script, img, div, [onerror], [onclick]")).toBeNull();
    expect(d.textContent).toContain("<script>alert(1)</script>");
    expect(d.textContent).toContain('<img src=x onerror="alert(2)">');
  });

  it.each([
    "[x](javascript:alert(1))",
    "[x](JaVaScRiPt:alert(1))",
    "[x](https://example.invalid/)",
    "<https://example.invalid/>",
    "[x](data:text/html;base64,PHNjcmlwdD4=)",
  ])("never leaves a followable link for %s", (src) => {
    const d = dom(renderMarkdown(src));
    expect(d.querySelector("a[href]")).toBeNull();
    expect(d.innerHTML).not.toMatch(/href=/);
  });

  it("loads images only from data URLs", () => {
    const d = dom(
      renderMarkdown("![a](https://example.invalid/a.png) ![b](/etc/passwd) ![c](data:image/png;base64,AAAA)"),
    );
    const imgs = [...d.querySelectorAll("img")];
    expect(imgs.map((i) => i.getAttribute("src"))).toEqual(["data:image/png;base64,AAAA"]);
    expect(d.querySelectorAll(".md-image-blocked")).toHaveLength(2);
  });

  it.each([
    ["data:image/png;base64,AAAA", true],
    ["data:image/svg+xml;base64,AAAA", true],
    ["data:text/html;base64,AAAA", false],
    ["/home/u/shot.png", false],
    ["file:///home/u/shot.png", false],
    ["https://example.invalid/i.png", false],
    [null, false],
  ])("image source %j safe: %s", (src, ok) => {
    expect(isSafeImageSrc(src)).toBe(ok);
  });
});

describe("markdown the library cannot parse", () => {
  it.each([
    [">".repeat(10_000) + " deep", "deep"],
    ["x" + "*".repeat(20_000) + "x", "*".repeat(100)],
    ["*".repeat(10_000) + "a" + "*".repeat(10_000), "a"],
    ["- ".repeat(5000) + "listed", "listed"],
    ["[a](".repeat(1000), "[a]("],
  ])("still shows the text of %#", (input, shown) => {
    const d = dom(renderMarkdown(input));
    expect(d.textContent).toContain(shown);
  });

  it("falls back to the plain text, escaped", () => {
    const html = renderMarkdown("<b>x</b> " + "*a".repeat(20_000));
    expect(html.startsWith('<pre class="md-plain">&lt;b&gt;x&lt;/b&gt;')).toBe(true);
  });
});

describe("what the drawn texts keep", () => {
  it("is bounded in characters, not only in count, when long texts are drawn one after another", () => {
    // Beyond the length drawn as Markdown: plain, and quick to draw.
    const texts = Array.from({ length: 40 }, (_, i) => `text ${i}\n` + "word ".repeat(42_000));
    for (const t of texts) renderMarkdown(t);
    const { entries, chars } = markdownCacheSize();
    expect(chars).toBeLessThanOrEqual(4_000_000);
    expect(entries).toBeGreaterThan(5);
    expect(entries).toBeLessThan(texts.length);
    // A text beyond a quarter of the bound is drawn, not kept.
    const huge = "word ".repeat(200_000);
    expect(renderMarkdown(huge)).toContain("word");
    expect(markdownCacheSize().chars).toBeLessThanOrEqual(chars);
  });
});
