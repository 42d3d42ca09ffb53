// Prints the gzip size of the built JS and CSS so growth of the bundle is visible on every build.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const root = new URL('../dist/', import.meta.url).pathname;
function walk(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}
let js = 0;
let css = 0;
for (const f of walk(root)) {
  if (!/\.(js|css)$/.test(f)) continue;
  const size = gzipSync(readFileSync(f), { level: 9 }).length;
  if (f.endsWith('.js')) js += size;
  else css += size;
}
const kb = (n) => (n / 1024).toFixed(1) + ' KiB';
console.log(`bundle (gzip): js ${kb(js)} + css ${kb(css)} = ${kb(js + css)}`);
