// Markdown for announcements and change logs: GitHub-flavoured, single line breaks kept, and the
// HTML sanitised (it comes from the platform, so it is never trusted as is). Loaded on first use.
export type MarkdownRenderer = (source: string) => string;

let renderer: MarkdownRenderer | null = null;
let loading: Promise<MarkdownRenderer> | null = null;

/** The renderer once loaded, else null. */
export function markdownRenderer(): MarkdownRenderer | null {
  return renderer;
}

export function loadMarkdown(): Promise<MarkdownRenderer> {
  loading ??= Promise.all([import('marked'), import('dompurify')]).then(([{ marked }, purify]) => {
    const DOMPurify = purify.default;
    renderer = (source) =>
      DOMPurify.sanitize(marked.parse(source, { gfm: true, breaks: true, async: false }) as string, {
        USE_PROFILES: { html: true },
      });
    return renderer;
  });
  return loading;
}
