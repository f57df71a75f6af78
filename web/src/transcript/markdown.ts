// Transcript text is untrusted. It is turned into HTML by Markdown only:
// raw HTML in the text is shown as text, links never navigate, and images
// load only from data: URLs. DOMPurify then cleans whatever Markdown made.

import DOMPurify from "dompurify";
import { Marked } from "marked";
import { boundMarkdown } from "./bounds";

const escapeHtml = (s: string) =>
  s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c] as string);

export function isSafeImageSrc(src: string | null | undefined): src is string {
  return typeof src === "string" && /^data:image\/[a-z0-9.+-]+;base64,/i.test(src);
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    html(token) {
      return escapeHtml(token.text);
    },
    image(token) {
      if (isSafeImageSrc(token.href)) {
        return `<img src="${escapeHtml(token.href)}" alt="${escapeHtml(token.text ?? "")}">`;
      }
      return `<span class="md-image-blocked">[${escapeHtml(token.text || token.href)}]</span>`;
    },
  },
});

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      const el = node as Element;
      if (el.tagName === "A") {
        // Links are shown, never followed: the page must not navigate away.
        const href = el.getAttribute("href");
        el.removeAttribute("href");
        el.removeAttribute("target");
        if (href) el.setAttribute("title", href);
        el.classList.add("md-link");
      } else if (el.tagName === "IMG") {
        if (!isSafeImageSrc(el.getAttribute("src"))) el.removeAttribute("src");
        el.removeAttribute("srcset");
      }
    });
  }
  return DOMPurify;
}

const PLAIN_LIMIT = 200_000;
const SANITIZE = {
  FORBID_TAGS: ["style", "form", "button", "textarea", "select", "iframe", "object", "embed", "link", "meta", "base"],
  FORBID_ATTR: ["style", "srcset", "action", "formaction"],
};
// What was drawn lately is kept for rows drawn again, bounded by count and by characters:
// a long session's texts reach PLAIN_LIMIT each, and a count alone would let the cache
// grow to gigabytes.
const cache = new Map<string, string>();
const CACHE_MAX = 2000;
const CACHE_CHARS = 4_000_000;
let cacheChars = 0;

const plain = (text: string) => `<pre class="md-plain">${escapeHtml(text)}</pre>`;

function markup(text: string): string {
  if (text.length > PLAIN_LIMIT) return plain(text);
  const bounded = boundMarkdown(text);
  if (bounded.kind === "plain") return plain(text);
  try {
    return purifier().sanitize(marked.parse(bounded.text) as string, SANITIZE);
  } catch {
    // Whatever the bounds above did not foresee still shows the text.
    return plain(text);
  }
}

/** Sanitised HTML for a piece of Markdown text; plain text where the text
 * cannot be parsed as Markdown safely. */
export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  const html = markup(text);
  const size = text.length + html.length;
  if (size > CACHE_CHARS / 4) return html;
  while (cache.size >= CACHE_MAX || cacheChars + size > CACHE_CHARS) {
    const [oldText, oldHtml] = cache.entries().next().value as [string, string];
    cache.delete(oldText);
    cacheChars -= oldText.length + oldHtml.length;
  }
  cache.set(text, html);
  cacheChars += size;
  return html;
}

/** How many entries the cache of drawn texts holds, and their characters. */
export function markdownCacheSize(): { entries: number; chars: number } {
  return { entries: cache.size, chars: cacheChars };
}
