// Markdown for announcements and change logs: GitHub-flavoured, single line breaks kept, and the
// HTML cut down to text, links and the platform's own images. It comes from the platform (or from
// whoever sits between it and the user on a plain-HTTP line), so nothing in it may restyle the
// window, run, or make the page fetch from another host. Loaded on first use.
import { isExternalLink } from './links';

/** `imageBase`: the platform's API base; images are shown only from its host (or inline). */
export type MarkdownRenderer = (source: string, imageBase?: string) => string;

/** Provided by the root component: the platform address that images may come from. */
export { IMAGE_BASE_KEY } from './imageBase';

// Structure and emphasis only: no style sheets or style attributes (one could hide every button,
// the pop-up's own close button too), no classes or ids (they would borrow the app's own rules),
// no media, frames, forms or SVG.
const ALLOWED_TAGS = [
  'a', 'b', 'blockquote', 'br', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'i', 'img', 'input', 'kbd', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table',
  'tbody', 'td', 'th', 'thead', 'tr', 'ul',
];
// No srcset: each of its candidates would be one more address to check.
const ALLOWED_ATTR = ['href', 'title', 'alt', 'src', 'align', 'start', 'checked', 'disabled', 'type'];

// Inline pictures only in formats that cannot fetch anything themselves.
const INLINE_IMAGE = /^data:image\/(png|gif|jpeg|webp|avif|bmp);/i;

/** The address an image may be shown from, resolved against the platform, or null. */
export function allowedImageSource(src: string, imageBase: string | undefined): string | null {
  const raw = src.trim();
  if (INLINE_IMAGE.test(raw)) return raw;
  let base: URL;
  let url: URL;
  try {
    base = new URL(imageBase ?? '');
    url = new URL(raw, base);
  } catch {
    return null;
  }
  const web = (u: URL) => u.protocol === 'http:' || u.protocol === 'https:';
  if (!web(base) || !web(url) || url.username || url.password) return null;
  // The host with its port: another service on the platform's machine is another party.
  return url.host.toLowerCase() === base.host.toLowerCase() ? url.href : null;
}

let renderer: MarkdownRenderer | null = null;
let loading: Promise<MarkdownRenderer> | null = null;

/** The renderer once loaded, else null. */
export function markdownRenderer(): MarkdownRenderer | null {
  return renderer;
}

export function loadMarkdown(): Promise<MarkdownRenderer> {
  loading ??= Promise.all([import('marked'), import('dompurify')]).then(([{ marked }, purify]) => {
    // A private instance: its settings and this pass touch no other user of the sanitiser.
    const sanitizer = purify.default(window);
    renderer = (source, imageBase) => {
      const html = marked.parse(source, { gfm: true, breaks: true, async: false }) as string;
      const fragment = sanitizer.sanitize(html, {
        ALLOWED_TAGS,
        ALLOWED_ATTR,
        ALLOW_DATA_ATTR: false,
        ALLOW_ARIA_ATTR: false,
        RETURN_DOM_FRAGMENT: true,
      }) as DocumentFragment | null;
      if (!fragment) return '';
      for (const img of Array.from(fragment.querySelectorAll('img'))) {
        const src = allowedImageSource(img.getAttribute('src') ?? '', imageBase);
        if (src) {
          img.setAttribute('src', src);
          img.setAttribute('referrerpolicy', 'no-referrer');
        } else {
          img.replaceWith(img.getAttribute('alt') ?? '');
        }
      }
      for (const a of Array.from(fragment.querySelectorAll('a'))) {
        // Only addresses for the user's browser, mail or phone program; a click hands them over.
        const href = a.getAttribute('href') ?? '';
        if (isExternalLink(href)) a.setAttribute('rel', 'noopener noreferrer');
        else a.removeAttribute('href');
      }
      for (const input of Array.from(fragment.querySelectorAll('input'))) {
        // GitHub's task lists are the one form control an announcement has any use for.
        if (input.getAttribute('type') !== 'checkbox') input.remove();
        else input.setAttribute('disabled', '');
      }
      const holder = document.createElement('div');
      holder.append(fragment);
      return holder.innerHTML;
    };
    return renderer;
  });
  return loading;
}
