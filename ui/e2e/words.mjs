// The page's words for the browser runs, straight from its catalogues, so a run can read and
// click what the page says in either language. TOVRA_E2E_LANGUAGE picks it: zh-CN (the default)
// or en. The catalogues are TypeScript; they are turned into plain modules in a temporary
// folder first.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ts from 'typescript';
import { uiDir } from './harness.mjs';

export const language = process.env.TOVRA_E2E_LANGUAGE === 'en' ? 'en' : 'zh-CN';
/** The locale a system in that language names, for the core and the browser. */
export const systemLocale = language === 'en' ? 'en_US.UTF-8' : 'zh_CN.UTF-8';

const out = mkdtempSync(join(tmpdir(), 'tovra-words-'));
for (const file of ['i18n/zh-CN.ts', 'i18n/zh-CN-first.ts', 'i18n/zh-CN-later.ts', 'i18n/en.ts', 'i18n/causes.ts', 'bridge/contract.ts']) {
  const source = readFileSync(join(uiDir, 'src', file), 'utf8');
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
  const target = join(out, file.replace(/\.ts$/, '.js'));
  mkdirSync(join(target, '..'), { recursive: true });
  writeFileSync(target, outputText.replace(/from '(\.[^']+)'/g, "from '$1.js'"));
}
const catalogue = (await import(join(out, 'i18n', language === 'en' ? 'en.js' : 'zh-CN.js'))).default;

function lookup(key) {
  const text = key.split('.').reduce((node, part) => node?.[part], catalogue);
  if (typeof text !== 'string') throw new Error(`no text "${key}" in the ${language} catalogue`);
  return text;
}

/** The text under `key`, its {placeholders} filled from `named`. */
export function tx(key, named = {}) {
  return lookup(key).replace(/\{(\w+)\}/g, (_, n) => String(named[n] ?? ''));
}

/** The text under `key` as a whole-text pattern; `named` gives each placeholder a pattern. */
export function txPattern(key, named = {}) {
  const parts = lookup(key).split(/(\{\w+\})/);
  const source = parts.map((p) => {
    const m = /^\{(\w+)\}$/.exec(p);
    return m ? (named[m[1]] ?? '.*') : p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  });
  return new RegExp(`^${source.join('')}$`);
}
