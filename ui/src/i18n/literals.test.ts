// Every text the page shows comes from the catalogues: a literal left in a template or a Chinese
// string left in the code would stay in one language whatever the user chose.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { parse } from 'vue/compiler-sfc';
import ts from 'typescript';

const SRC = join(__dirname, '..');
const HAN = /\p{Script=Han}/u;
const LETTER = /\p{L}/u;
// Attributes a person reads or hears (tooltips, labels, placeholders) and the components' own
// props that carry such text.
const USER_FACING = new Set([
  'title', 'aria-label', 'aria-description', 'aria-roledescription', 'aria-placeholder', 'alt',
  'placeholder', 'label', 'value-text', 'confirm-text', 'cancel-text', 'extra-text', 'message',
]);
// Names that read the same in every language.
const SAME_IN_EVERY_LANGUAGE = new Set(['TOVRA', 'TOVRA · v']);

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

// The catalogues themselves and the tests (with their canned answers) may hold any text.
const isSource = (p: string) =>
  /\.(vue|ts)$/.test(p) &&
  !/\.test\.ts$/.test(p) &&
  !p.startsWith(join(SRC, 'i18n')) &&
  !p.startsWith(join(SRC, 'test')) &&
  // generated from the core's table of cause titles, which the catalogues read
  p !== join(SRC, 'bridge', 'contract.ts');
const sources = files(SRC).filter(isSource);

interface TemplateNode {
  type: number;
  content?: string;
  tag?: string;
  loc: { start: { line: number } };
  props?: { type: number; name: string; value?: { content: string } }[];
  children?: TemplateNode[];
}

/** Literal text in a template: text nodes and static user-facing attributes. */
export function templateLiterals(source: string): string[] {
  const ast = parse(source).descriptor.template?.ast as TemplateNode | undefined;
  const out: string[] = [];
  const visit = (node: TemplateNode) => {
    if (node.type === 2 && node.content && LETTER.test(node.content)) out.push(node.content.trim());
    for (const p of node.props ?? []) {
      if (p.type === 6 && USER_FACING.has(p.name) && p.value && LETTER.test(p.value.content)) out.push(`${p.name}="${p.value.content}"`);
    }
    node.children?.forEach(visit);
  };
  if (ast) visit(ast);
  return out.filter((s) => !SAME_IN_EVERY_LANGUAGE.has(s) && !SAME_IN_EVERY_LANGUAGE.has(s.replace(/^[\w-]+="(.*)"$/, '$1')));
}

/** Chinese in the code's strings and in the template, leaving comments aside. */
export function chineseOutsideComments(path: string, source: string): string[] {
  const out: string[] = [];
  let code = source;
  if (path.endsWith('.vue')) {
    const { descriptor } = parse(source);
    const template = (descriptor.template?.content ?? '').replace(/<!--[\s\S]*?-->/g, '');
    if (HAN.test(template)) out.push(...template.split('\n').filter((l) => HAN.test(l)).map((l) => l.trim()));
    code = [descriptor.script?.content ?? '', descriptor.scriptSetup?.content ?? ''].join('\n');
  }
  const file = ts.createSourceFile(path, code, ts.ScriptTarget.Latest, true);
  const visit = (node: ts.Node) => {
    if ((ts.isStringLiteralLike(node) || ts.isTemplateLiteralToken(node)) && HAN.test(node.text)) out.push(node.text);
    ts.forEachChild(node, visit);
  };
  visit(file);
  return out;
}

describe('texts outside the catalogues', () => {
  it('finds the faults it looks for', () => {
    const vue = `<template><p title="Hi">保存</p><button aria-label="关闭" :title="t('x')">{{ t('y') }}</button>
      <!-- 注释 --><span class="mono">42</span><b>TOVRA</b></template>
      <script setup lang="ts">// 注释
      const a = '确定'; const b = \`第 \${1} 次\`; /* 注 */</script>`;
    expect(templateLiterals(vue)).toEqual(['title="Hi"', '保存', 'aria-label="关闭"']);
    expect(chineseOutsideComments('x.vue', vue)).toEqual(['<p title="Hi">保存</p><button aria-label="关闭" :title="t(\'x\')">{{ t(\'y\') }}</button>', '确定', '第 ', ' 次']);
  });

  it('none in any template', () => {
    const found = sources
      .filter((p) => p.endsWith('.vue'))
      .flatMap((p) => templateLiterals(readFileSync(p, 'utf8')).map((s) => `${relative(SRC, p)}: ${s}`));
    expect(found).toEqual([]);
  });

  it('no Chinese anywhere in the code but the catalogues and the tests', () => {
    const found = sources.flatMap((p) => chineseOutsideComments(p, readFileSync(p, 'utf8')).map((s) => `${relative(SRC, p)}: ${s}`));
    expect(found).toEqual([]);
  });
});
