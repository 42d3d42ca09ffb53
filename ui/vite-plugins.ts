// Build-time adjustments of third-party code, kept apart from vite.config.ts so tests can load them.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';

// vue-i18n reads Vue's current instance through a dynamic lookup on the whole `vue` namespace
// (`key in Vue`), which keeps every export of Vue in the bundle (hydration, custom elements,
// TransitionGroup, …): about 20 KiB on the first screen. Vue exports no `currentInstance`, so the
// lookup always ends in getCurrentInstance(); calling it directly lets the unused parts go.
export function keepVueTreeShakable(code: string): string {
  return code.replace(
    /const key = 'currentInstance';\s*if \(key in Vue\) \{\s*return Vue\[key\];\s*\}\s*else \{\s*return Vue\.getCurrentInstance\(\);\s*\}/,
    'return Vue.getCurrentInstance();',
  );
}

export function vueI18nTreeShaking(): Plugin {
  return {
    name: 'tovra-vue-i18n-tree-shaking',
    transform(code, id) {
      if (!/petite-vue-i18n[\\/]dist[\\/]petite-vue-i18n\.runtime\.mjs$/.test(id)) return null;
      const out = keepVueTreeShakable(code);
      if (out === code) this.warn('vue-i18n changed: its lookup of the current instance was not found');
      return out;
    },
  };
}

// The console serves each text file gzipped when the request accepts it: the files are
// compressed once here, at build time, and never while a window waits for them.
const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|txt)$/;

/** The gzip form of a file's bytes, or null when it would not be smaller. */
export function precompressed(bytes: Uint8Array): Uint8Array | null {
  const gz = gzipSync(bytes, { level: 9 });
  return gz.length < bytes.length ? gz : null;
}

export function precompress(): Plugin {
  return {
    name: 'tovra-precompress',
    apply: 'build',
    // From the files as written: before that, chunks may still hold placeholders that later
    // steps of the build fill in.
    writeBundle(options, bundle) {
      const dir = options.dir ?? (options.file ? dirname(options.file) : 'dist');
      for (const fileName of Object.keys(bundle)) {
        if (!COMPRESSIBLE.test(fileName)) continue;
        const path = join(dir, fileName);
        const gz = precompressed(readFileSync(path));
        if (gz) writeFileSync(path + '.gz', gz);
      }
    },
  };
}

// The entry document's comments are for whoever reads the source; the built page goes without
// them, as every byte of it is on the first screen.
export function withoutHtmlComments(html: string): string {
  return html.replace(/[ \t]*<!--[\s\S]*?-->[ \t]*\r?\n?/g, '');
}

export function stripHtmlComments(): Plugin {
  return { name: 'tovra-strip-html-comments', apply: 'build', transformIndexHtml: (html) => withoutHtmlComments(html) };
}
