// The log console's history: a line's level and the entries kept across frpc restarts. The
// engine store keeps it from the first screen on; what only the Logs tab needs (filter, search,
// the copy to save) is in logView.ts, which comes with that tab.
import { t } from '../i18n';

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error' | 'control';

export interface LogEntry {
  id: number;
  text: string;
  level: LogLevel;
  /** A marker between two runs of frpc, not a line frpc wrote. */
  separator?: boolean;
}

/** How many entries the console keeps; more than the engine's ring, so earlier runs stay readable. */
export const HISTORY_LIMIT = 2000;

const LEVEL_TAGS: Record<string, LogLevel> = { T: 'trace', D: 'debug', I: 'info', W: 'warn', E: 'error' };

export function lineLevel(line: string): LogLevel {
  if (line.startsWith('[control] ')) {
    return /failed|error|exited code=(?!0\b)|cannot/i.test(line) ? 'error' : 'control';
  }
  const m = line.match(/\s\[([TDIWE])\]\s/) ?? line.match(/^\[([TDIWE])\]\s/);
  if (m) return LEVEL_TAGS[m[1]];
  return /\berror\b|failed/i.test(line) ? 'error' : 'info';
}

let nextId = 1;

function entry(text: string, separator = false): LogEntry {
  return separator
    ? { id: nextId++, text, level: 'control', separator: true }
    : { id: nextId++, text, level: lineLevel(text) };
}

function separatorText(at: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return t('logs.restarted', { time: `${p(at.getHours())}:${p(at.getMinutes())}:${p(at.getSeconds())}` });
}

/** `history` with `lines` appended, the oldest dropped beyond the limit. */
export function appendLines(history: LogEntry[], lines: string[], limit = HISTORY_LIMIT): LogEntry[] {
  const out = history.slice();
  for (const line of lines) out.push(entry(line));
  return out.length > limit ? out.slice(out.length - limit) : out;
}

/** `history` as a new run of frpc begins: a separator after earlier lines (the first run needs none). */
export function startRun(history: LogEntry[], now = new Date()): LogEntry[] {
  if (!history.some((e) => !e.separator)) return history;
  const out = history.concat(entry(separatorText(now), true));
  return out.length > HISTORY_LIMIT ? out.slice(out.length - HISTORY_LIMIT) : out;
}

/** The history at start-up: the engine's ring, which holds the lines of its last run. */
export function historyFrom(lines: string[]): LogEntry[] {
  return lines.map((line) => entry(line));
}
