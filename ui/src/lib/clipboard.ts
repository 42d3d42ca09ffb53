/** Puts text on the system clipboard; rejects when the web view refuses. */
export async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Some embedded views deny the async clipboard outside a secure context; try the old way.
    }
  }
  // The helper field goes inside the open dialog, if any: a dialog keeps the focus within itself,
  // so a field outside it would lose its selection at once and the copy would take nothing while
  // still reporting success.
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const host = before?.closest<HTMLElement>('[aria-modal="true"]') ?? document.body;
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.setAttribute('aria-hidden', 'true');
  area.tabIndex = -1;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  host.appendChild(area);
  area.focus();
  area.select();
  let ok = false;
  try {
    ok = (document.execCommand?.('copy') ?? false) && document.activeElement === area;
  } finally {
    area.remove();
    before?.focus();
  }
  if (!ok) throw new Error('clipboard refused');
}
