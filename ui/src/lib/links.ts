/** Addresses that belong to the user's browser, mail or phone program rather than this window. */
export function isExternalLink(href: string): boolean {
  return /^(https?:\/\/|mailto:|tel:)/i.test(href);
}

/**
 * Keeps external links from navigating the app's own page: any click on one, plain or with a
 * modifier, is handed to `open` (the user's browser) instead. Returns the remover.
 */
export function installLinkHandler(doc: Document, open: (url: string) => void): () => void {
  const onClick = (e: MouseEvent) => {
    const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!a || !('href' in a) || !isExternalLink(String(a.href))) return;
    e.preventDefault();
    if (e.button === 0) open(String(a.href));
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}
