import { afterEach, describe, expect, it, vi } from 'vitest';
import { readStoredTheme, THEME_KEY } from './theme';

afterEach(() => localStorage.clear());

describe('stored theme', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    ['', 'system'],
    ['Dark', 'system'],
    ['blue', 'system'],
    [null, 'system'],
  ])('%j reads as %s', (stored, mode) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(readStoredTheme()).toBe(mode);
  });

  it('unreadable storage reads as system', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readStoredTheme()).toBe('system');
  });
});
