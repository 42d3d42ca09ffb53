# What the page's first screen loads, from a fresh build of the front-end.
source "$(dirname "$0")/../lib.sh"
echo "# front-end bundle: the files index.html names, and every chunk, each gzipped at level 9"
(cd ui && npx vite build >/dev/null 2>&1)
node - <<'JS'
const fs = require('fs'), path = require('path'), zlib = require('zlib');
const dist = path.join('ui', 'dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
// What the first screen loads: the scripts, preloads and styles index.html names.
const first = [...html.matchAll(/(?:src|href)="\.?\/?([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
const gz = (f) => zlib.gzipSync(fs.readFileSync(path.join(dist, f)), { level: 9 }).length;
const all = [];
const walk = (d) => fs.readdirSync(d).forEach((n) => { const p = path.join(d, n); fs.statSync(p).isDirectory() ? walk(p) : /\.(js|css)$/.test(n) && all.push(path.relative(dist, p)); });
walk(dist);
const sum = (files) => files.reduce((a, f) => a + gz(f), 0) / 1024;
console.log(`bundle_first_screen_gzip_kib ${sum(first).toFixed(1)}`);
console.log(`bundle_total_gzip_kib ${sum(all).toFixed(1)}`);
JS
