// What the Logs tab does with the history: the level filter and search, and the copy that is safe
// to save or share. Apart from logConsole.ts so that it comes with the tab, not the first screen.
import '../i18n/later';
import { t } from '../i18n';
import type { LogEntry, LogLevel } from './logConsole';

export type LevelFilter = 'all' | 'warn' | 'error';

export const LEVEL_FILTER_VALUES: readonly LevelFilter[] = ['all', 'warn', 'error'];

/** The level filter's choices in the chosen language. */
export function levelFilters(): { value: LevelFilter; label: string }[] {
  return LEVEL_FILTER_VALUES.map((value) => ({ value, label: t(`logs.levels.${value}`) }));
}

function passesLevel(level: LogLevel, filter: LevelFilter): boolean {
  if (filter === 'all') return true;
  if (filter === 'error') return level === 'error';
  return level === 'warn' || level === 'error';
}

/**
 * The entries to show. While a filter is on, a run separator stays only between shown lines of
 * two runs: one with no shown line after it (before the next run) or none before it would
 * stand alone and say nothing.
 */
export function filterEntries(entries: LogEntry[], filter: LevelFilter, search: string): LogEntry[] {
  const q = search.trim().toLowerCase();
  if (filter === 'all' && !q) return entries;
  const out: LogEntry[] = [];
  let separator: LogEntry | null = null;
  for (const e of entries) {
    if (e.separator) {
      // Of several restarts in a row, the last one opens the lines that follow.
      separator = e;
      continue;
    }
    if (!passesLevel(e.level, filter) || (q && !e.text.toLowerCase().includes(q))) continue;
    if (separator && out.length) out.push(separator);
    separator = null;
    out.push(e);
  }
  return out;
}

export interface TextPart {
  text: string;
  hit: boolean;
}

/** `text` cut into the stretches that match `search` (case-insensitive) and those between. */
export function searchParts(text: string, search: string): TextPart[] {
  const q = search.trim().toLowerCase();
  if (!q) return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const parts: TextPart[] = [];
  let at = 0;
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, i + q.length)) {
    if (i > at) parts.push({ text: text.slice(at, i), hit: false });
    parts.push({ text: text.slice(i, i + q.length), hit: true });
    at = i + q.length;
  }
  if (at < text.length || !parts.length) parts.push({ text: text.slice(at), hit: false });
  return parts;
}

/** How many times `search` occurs in the lines (not the separators) of `entries`. */
export function countMatches(entries: LogEntry[], search: string): number {
  const q = search.trim().toLowerCase();
  if (!q) return 0;
  let n = 0;
  for (const e of entries) {
    if (e.separator) continue;
    const lower = e.text.toLowerCase();
    for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, i + q.length)) n++;
  }
  return n;
}

const SECRET_KEYS = /((?:auth\.)?token|apiToken|X-API-Token|password|webServer\.user|webServer\.password)(\s*[=:]\s*)("[^"]*"|[^\s,;]+)/gi;

/** The text with the given secrets and anything written as `token = …`/`password: …` replaced by ***. */
export function redact(text: string, secrets: string[]): string {
  let out = text;
  for (const s of secrets) {
    if (s && s.length >= 3) out = out.split(s).join('***');
  }
  return out.replace(SECRET_KEYS, (_m, key: string, sep: string) => `${key}${sep}***`);
}

export function entriesText(entries: LogEntry[]): string {
  return entries.map((e) => e.text).join('\n');
}

export function logFileName(at: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `tovra-log-${at.getFullYear()}${p(at.getMonth() + 1)}${p(at.getDate())}-${p(at.getHours())}${p(at.getMinutes())}${p(at.getSeconds())}.txt`;
}
