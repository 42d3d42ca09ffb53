import { describe, expect, it } from 'vitest';
import zhCN from './zh-CN';
import en from './en';
import { compilePlaceholders, i18n, languageForLocale, setLanguage, t } from '.';

type Tree = { [key: string]: string | Tree };

/** Every key path with its text. */
function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(path, v);
    else for (const [p, s] of leaves(v, path)) out.set(p, s);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('the catalogues', () => {
  const zh = leaves(zhCN as unknown as Tree);
  const english = leaves(en as unknown as Tree);

  it('hold the same keys, each with a text', () => {
    expect([...english.keys()].filter((k) => !zh.has(k))).toEqual([]);
    expect([...zh.keys()].filter((k) => !english.has(k))).toEqual([]);
    expect([...zh, ...english].filter(([, v]) => !v.trim()).map(([k]) => k)).toEqual([]);
  });

  it('fill the same placeholders in both languages', () => {
    const differ = [...zh].filter(([k, v]) => placeholders(v).join() !== placeholders(english.get(k) ?? '').join());
    expect(differ.map(([k]) => k)).toEqual([]);
  });

  it('use no syntax beyond {name}, so the small compiler reads them all', () => {
    // Braces other than placeholders, vue-i18n's linked (@) and plural (|) marks would be read
    // differently by vue-i18n's own compiler; the page's compiler keeps them as text.
    const odd = [...zh, ...english].filter(([, v]) => /[{}]/.test(v.replace(/\{\w+\}/g, '')));
    expect(odd.map(([k]) => k)).toEqual([]);
  });

  it('keep Chinese out of the English catalogue, and untranslated English out of the Chinese', () => {
    const han = /\p{Script=Han}/u;
    const chineseInEnglish = [...english].filter(([, v]) => han.test(v)).map(([k]) => k);
    expect(chineseInEnglish).toEqual([]);
    // A Chinese text with no Chinese in it holds only placeholders, marks and the few words the
    // window shows in Latin letters in Chinese too ("New" on the titlebar, API, Token, PID).
    const keptInLatin = new Set(['New', 'API', 'Token', 'PID']);
    const englishInChinese = [...zh]
      .filter(([, v]) => !han.test(v))
      .filter(([, v]) => (v.replace(/\{\w+\}/g, '').match(/[A-Za-z]+/g) ?? []).some((w) => !keptInLatin.has(w)))
      .map(([k]) => k);
    expect(englishInChinese).toEqual([]);
  });
});

describe('the message compiler', () => {
  it.each([
    ['{running} / {wanted} 条隧道运行中', { running: 1, wanted: 3 }, '1 / 3 条隧道运行中'],
    ['no placeholder', {}, 'no placeholder'],
    ['{a}{a} and {b}', { a: 'x', b: 0 }, 'xx and 0'],
    ['a {missing} one', {}, 'a  one'],
    ['**{version}**。\n\n---', { version: '1.2' }, '**1.2**。\n\n---'],
  ])('%j', (source, named, expected) => {
    const fn = compilePlaceholders(source, { locale: 'en', key: 'k' } as never);
    const ctx = { named: (k: string) => (named as Record<string, unknown>)[k] };
    expect(fn(ctx as never)).toBe(expected);
  });
});

describe('the language', () => {
  it.each([
    ['zh_CN.UTF-8', 'zh-CN'],
    ['zh-TW', 'zh-CN'],
    ['zh-Hant-HK', 'zh-CN'],
    ['ZH', 'zh-CN'],
    ['en-US', 'en'],
    ['de', 'en'],
    ['zu', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('%j reads as %s', (locale, expected) => {
    expect(languageForLocale(locale)).toBe(expected);
  });

  it('switches every text at once and fetches English only when chosen', async () => {
    expect(i18n.global.availableLocales).toEqual(['zh-CN']);
    expect(t('row.running')).toBe('运行中');
    await setLanguage('en');
    expect(t('row.running')).toBe('Running');
    expect(t('summary.count', { running: 1, wanted: 2 })).toBe('1 / 2 tunnels running');
    expect(document.documentElement.lang).toBe('en');
    await setLanguage('zh-CN');
    expect(t('errors.cause.port-taken.title')).toBe('公网端口已被占用');
  });
});

describe('the build of vue-i18n', () => {
  it('no longer looks Vue up by a computed name, so the unused parts of Vue stay out', async () => {
    const { readFileSync } = await import('node:fs');
    const { keepVueTreeShakable } = await import('../../vite-plugins');
    const { join } = await import('node:path');
    const source = readFileSync(join(__dirname, '../../node_modules/petite-vue-i18n/dist/petite-vue-i18n.runtime.mjs'), 'utf8');
    expect(source).toMatch(/key in Vue/);
    const built = keepVueTreeShakable(source);
    expect(built).not.toMatch(/key in Vue|Vue\[/);
    expect(built).toMatch(/return Vue\.getCurrentInstance\(\);/);
  });
});

// The first screen carries only part of the Chinese words; the rest comes with the parts that
// import ./later. A word asked for by anything else must be in the first part, or it would read
// as its key until those parts arrive.
describe('the first-screen catalogue', () => {
  it('holds every key that code outside the later parts asks for', async () => {
    const { readFileSync, readdirSync, statSync } = await import('node:fs');
    const { join, relative } = await import('node:path');
    const { default: first } = await import('./zh-CN-first');
    const src = join(__dirname, '..');
    const files = (dir: string): string[] =>
      readdirSync(dir).flatMap((n) => {
        const p = join(dir, n);
        return statSync(p).isDirectory() ? files(p) : [p];
      });
    const missing: string[] = [];
    for (const file of files(src)) {
      if (!/\.(ts|vue)$/.test(file) || /\.test\.ts$|[\\/]i18n[\\/]|[\\/]test[\\/]/.test(file)) continue;
      const text = readFileSync(file, 'utf8');
      if (text.includes("import '../i18n/later'")) continue;
      for (const m of text.matchAll(/(?:\bt|\btr|\$t)\((['`])([a-zA-Z][\w.-]*?)(\$\{|\1)/g)) {
        // A key built from a prefix (`a.b.${x}`) needs its prefix's words.
        const key = m[2].replace(/\.$/, '');
        const found = key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], first);
        if (found === undefined) missing.push(`${relative(src, file)}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
