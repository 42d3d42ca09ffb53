import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// A store that imports a store importing it back gets the other half-built, depending on which is
// used first: the stores' imports must run one way.
describe('store imports', () => {
  it('form no circle', () => {
    const dir = dirname(fileURLToPath(import.meta.url));
    const stores = readdirSync(dir).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts'));
    const imports = new Map(
      stores.map((f) => {
        const text = readFileSync(join(dir, f), 'utf8');
        const used = [...text.matchAll(/from '\.\/(\w+)'/g)].map((m) => m[1] + '.ts');
        return [f, used];
      }),
    );
    const circles: string[] = [];
    const walk = (file: string, path: string[]) => {
      if (path.includes(file)) {
        circles.push([...path.slice(path.indexOf(file)), file].join(' → '));
        return;
      }
      for (const next of imports.get(file) ?? []) walk(next, [...path, file]);
    };
    stores.forEach((f) => walk(f, []));
    expect(circles).toEqual([]);
    expect(imports.get('session.ts')).toContain('tunnels.ts');
  });
});
