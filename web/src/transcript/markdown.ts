// Transcript text is untrusted. It is turned into HTML by Markdown only:
// raw HTML in the text is shown as text, links never navigate, and images
// load only from data: URLs. DOMPurify then cleans whatever Markdown made.

import DOMPurify from "dompurify";
import { Marked } from "marked";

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
const cache = new Map<string, string>();
const CACHE_MAX = 2000;

/** Sanitised HTML for a piece of Markdown text. */
export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  let html: string;
  if (text.length > PLAIN_LIMIT) {
    html = `<pre class="md-plain">${escapeHtml(text)}</pre>`;
  } else {
    html = purifier().sanitize(marked.parse(text) as string, {
      FORBID_TAGS: [
        "style",
        "form",
        "button",
        "textarea",
        "select",
        "iframe",
        "object",
        "embed",
        "link",
        "meta",
        "base",
      ],
      FORBID_ATTR: ["style", "srcset", "action", "formaction"],
    });
  }
  if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value as string);
  cache.set(text, html);
  return html;
}
