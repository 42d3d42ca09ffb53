/** Addresses that belong to the user's browser, mail or phone program rather than this window. */
export function isExternalLink(href: string): boolean {
  return /^(https?:\/\/|mailto:|tel:)/i.test(href);
}

/**
 * Keeps external links from navigating the app's own page: a link opening a new window, or a
 * Ctrl/Shift click on any external link, is handed to `open` instead. Returns the remover.
 */
export function installLinkHandler(doc: Document, open: (url: string) => void): () => void {
  const onClick = (e: MouseEvent) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || !('href' in a) || !isExternalLink(String(a.href))) return;
    const modified = (e.ctrlKey || e.shiftKey) && !e.altKey && !e.metaKey && e.button === 0;
    if ((a as HTMLAnchorElement).target === '_blank' || modified) {
      e.preventDefault();
      open(String(a.href));
    }
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}
