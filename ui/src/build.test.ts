import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { precompress, withoutHtmlComments } from '../vite-plugins';

describe('the build', () => {
  it('gzips each text file as written, and only where that is smaller', () => {
    const dir = mkdtempSync(join(tmpdir(), 'tovra-precompress-'));
    try {
      const script = 'export const a = "' + 'tunnel '.repeat(200) + '";\n';
      writeFileSync(join(dir, 'app.js'), script);
      writeFileSync(join(dir, 'tiny.css'), 'a{}');
      writeFileSync(join(dir, 'logo.png'), 'png bytes '.repeat(100));
      const hook = precompress().writeBundle as (o: { dir: string }, b: Record<string, unknown>) => void;
      hook({ dir }, { 'app.js': {}, 'tiny.css': {}, 'logo.png': {} });
      expect(gunzipSync(readFileSync(join(dir, 'app.js.gz'))).toString()).toBe(script);
      expect(existsSync(join(dir, 'tiny.css.gz'))).toBe(false);
      expect(existsSync(join(dir, 'logo.png.gz'))).toBe(false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('leaves the entry document without its comments and nothing else', () => {
    const html = '<head>\n    <meta charset="UTF-8" />\n    <!--\n      why\n    -->\n    <title>T</title> <!-- x -->\n</head>';
    expect(withoutHtmlComments(html)).toBe('<head>\n    <meta charset="UTF-8" />\n    <title>T</title></head>');
  });
});
