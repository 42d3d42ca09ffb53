import { describe, expect, it } from 'vitest';
import { appendLines, startRun, type LogEntry } from './logConsole';
import { countMatches, filterEntries, searchParts } from './logView';

// Three runs: the first has an error, the second only info, the third a warning and an error.
const runs = [['a [E] boom one', 'a [I] fine'], ['b [I] calm'], ['c [W] hm', 'c [E] boom two']];
const history = runs.reduce((h: LogEntry[], lines) => appendLines(startRun(h), lines), []);
const shown = (filter: 'all' | 'warn' | 'error', q: string) => filterEntries(history, filter, q).map((e) => (e.separator ? '--' : e.text));

describe('log filter and search', () => {
  it.each([
    ['error', '', ['a [E] boom one', '--', 'c [E] boom two']],
    // The second run has nothing to show: one separator between the runs that do, none doubled.
    ['warn', '', ['a [E] boom one', '--', 'c [W] hm', 'c [E] boom two']],
    ['error', 'two', ['c [E] boom two']],
    ['error', 'zzz', []],
    ['all', 'CALM', ['b [I] calm']],
    ['all', 'boom', ['a [E] boom one', '--', 'c [E] boom two']],
  ] as const)('%s with %j shows no bare separator', (filter, q, expected) => {
    expect(shown(filter, q)).toEqual(expected);
  });

  it('cuts a line into matches and counts them, whatever the case', () => {
    expect(searchParts('Error: error again', 'ERROR')).toEqual([
      { text: 'Error', hit: true },
      { text: ': ', hit: false },
      { text: 'error', hit: true },
      { text: ' again', hit: false },
    ]);
    expect(searchParts('aaa', 'aa')).toEqual([
      { text: 'aa', hit: true },
      { text: 'a', hit: false },
    ]);
    expect(searchParts('plain', '  ')).toEqual([{ text: 'plain', hit: false }]);
    expect(countMatches(filterEntries(history, 'all', 'boom'), 'boom')).toBe(2);
    // The separators between the runs say "frpc" but are not lines.
    expect(countMatches(history, 'frpc')).toBe(0);
  });
});
