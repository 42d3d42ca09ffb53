import type { ThemeMode } from './types';
import { isThemeMode } from './config';

export const THEME_KEY = 'tovra-theme';

export function readStoredTheme(): ThemeMode {
  try {
    const v = window.localStorage.getItem(THEME_KEY);
    return isThemeMode(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

function darkQuery(): MediaQueryList | null {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  } catch {
    return null;
  }
}

export function resolveTheme(mode: ThemeMode): 'light' | 'dark' {
  if (mode !== 'system') return mode;
  return darkQuery()?.matches ? 'dark' : 'light';
}

export function applyTheme(mode: ThemeMode): void {
  const resolved = resolveTheme(mode);
  const root = document.documentElement;
  root.dataset.theme = resolved;
  root.dataset.themeMode = mode;
  root.style.colorScheme = resolved;
  try {
    window.localStorage.setItem(THEME_KEY, mode);
  } catch {
    // Storage may be unavailable (private mode, quota); the config still carries the mode.
  }
}

/** Calls `onChange` whenever the OS switches between light and dark; returns the remover. */
export function watchColorScheme(onChange: () => void): () => void {
  const q = darkQuery();
  if (!q) return () => {};
  const h = () => onChange();
  if (typeof q.addEventListener === 'function') {
    q.addEventListener('change', h);
    return () => q.removeEventListener('change', h);
  }
  q.addListener?.(h);
  return () => q.removeListener?.(h);
}
