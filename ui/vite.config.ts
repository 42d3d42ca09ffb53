/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';
import { precompress, stripHtmlComments, vueI18nTreeShaking } from './vite-plugins.ts';

// The operator's platform address and token are chosen when the app is built, never at run time.
// The native build passes its settings in the environment; otherwise the defaults are those of
// build-defaults.json, shared with CMake, which point at the loopback demo platform.
const defaults = JSON.parse(readFileSync(new URL('../build-defaults.json', import.meta.url), 'utf8')) as {
  platformHost: string;
  platformPort: number;
  apiToken: string;
};
const apiBase = process.env.TOVRA_DEFAULT_API_BASE || `http://${defaults.platformHost}:${defaults.platformPort}`;
const apiToken = process.env.TOVRA_DEFAULT_API_TOKEN || defaults.apiToken;
const serverAddr = process.env.TOVRA_DEFAULT_SERVER_ADDR || defaults.platformHost;
// The maker's site behind the footer logo. A default build points at the loopback demo
// platform, like every other default address, until the operator sets it.
const website = process.env.TOVRA_WEBSITE_URL || `${apiBase}/`;

// The dev server injects each component's styles as <style> elements and reloads over a
// WebSocket; only the page it serves gets those two allowances beyond the policy in index.html.
export function devServerPolicy(policy: string): string {
  return policy
    .replace("style-src 'self'", "style-src 'self' 'unsafe-inline'")
    .replace("connect-src 'self'", "connect-src 'self' ws: wss:");
}

function devServerPolicyPlugin(): Plugin {
  return {
    name: 'tovra-dev-server-policy',
    apply: 'serve',
    transformIndexHtml: (html) =>
      html.replace(
        /(http-equiv="Content-Security-Policy"\s+content=")([^"]*)"/,
        (_m, head: string, policy: string) => `${head}${devServerPolicy(policy)}"`,
      ),
  };
}

export default defineConfig({
  base: './',
  plugins: [vue(), devServerPolicyPlugin(), vueI18nTreeShaking(), stripHtmlComments(), precompress()],
  // vue-i18n without its message compiler: the page compiles its catalogues itself (src/i18n).
  resolve: { alias: [{ find: /^petite-vue-i18n$/, replacement: 'petite-vue-i18n/dist/petite-vue-i18n.runtime.esm-bundler.js' }] },
  define: {
    __TOVRA_DEFAULT_API_BASE__: JSON.stringify(apiBase),
    __TOVRA_DEFAULT_API_TOKEN__: JSON.stringify(apiToken),
    __TOVRA_DEFAULT_SERVER_ADDR__: JSON.stringify(serverAddr),
    __TOVRA_WEBSITE_URL__: JSON.stringify(website),
    // Every component is written with <script setup>: Vue's Options API is dead weight on the
    // first screen.
    __VUE_OPTIONS_API__: false,
    // vue-i18n: the Composition API only, no global components, no devtools hooks, no compiler.
    __VUE_I18N_LEGACY_API__: false,
    __VUE_I18N_FULL_INSTALL__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __INTLIFY_DROP_MESSAGE_COMPILER__: true,
  },
  build: {
    // Qt 6.4's web view is Chromium 102: newer syntax must be lowered for it.
    target: 'chrome102',
    // Chromium has preloaded modules by itself since version 66: the polyfill would be dead code
    // on the first screen.
    modulePreload: { polyfill: false },
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 8192,
    chunkSizeWarningLimit: 400,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
});
