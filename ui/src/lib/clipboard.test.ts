import { afterEach, describe, expect, it, vi } from 'vitest';
import { writeClipboard } from './clipboard';

// A dialog that keeps the focus inside itself, as the focus trap of every open overlay does.
function trappingDialog() {
  const dialog = document.createElement('section');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const button = document.createElement('button');
  dialog.appendChild(button);
  document.body.appendChild(dialog);
  const keepInside = (e: FocusEvent) => {
    if (!dialog.contains(e.target as Node)) button.focus();
  };
  document.addEventListener('focusin', keepInside);
  button.focus();
  return {
    button,
    remove() {
      document.removeEventListener('focusin', keepInside);
      dialog.remove();
    },
  };
}

describe('writeClipboard without the async clipboard', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('copies from inside a dialog that holds the focus, and gives the focus back', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    const dialog = trappingDialog();
    let copied: string | null = null;
    // What a browser copies is the selection of the focused field.
    document.execCommand = vi.fn(() => {
      const el = document.activeElement;
      copied = el instanceof HTMLTextAreaElement ? el.value : null;
      return true;
    });
    await writeClipboard('frps.example:6001');
    expect(copied).toBe('frps.example:6001');
    expect(document.activeElement).toBe(dialog.button);
    dialog.remove();
  });

  it('rejects when the copy took nothing, instead of reporting success', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    document.execCommand = vi.fn(() => false);
    await expect(writeClipboard('x')).rejects.toThrow();
  });
});
