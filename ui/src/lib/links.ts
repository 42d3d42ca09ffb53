/** Addresses that belong to the user's browser, mail or phone program rather than this window. */
export function isExternalLink(href: string): boolean {
  return /^(https?:\/\/|mailto:|tel:)/i.test(href);
}
