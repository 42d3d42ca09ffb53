// Shared pieces of the browser checks: a loopback static server for ui/dist, Debian's Chromium
// through playwright-core, and the host binding that connects the page's bridge to a core.
import { createServer } from 'node:http';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = resolve(uiDir, '..');
export const distDir = join(uiDir, 'dist');
export const outDir = join(uiDir, 'e2e', 'out');
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

/** Serves ui/dist on 127.0.0.1 at a free port. */
export async function serveDist() {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error(`ui/dist is missing: run "npm run build" in ui/ first`);
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '') || 'index.html';
    const file = join(distDir, rel);
    if (!file.startsWith(distDir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  if (!existsSync(chromiumPath)) {
    throw new Error(`Chromium not found at ${chromiumPath} (install Debian's "chromium" package)`);
  }
  return chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
}

/**
 * Installs `window.__tovraHost` in the page before its scripts run. `invoke(name, args)` answers
 * {ok} or {err}; window operations are recorded in the returned list. Returns `emit` to push an
 * event into the page.
 */
export async function attachHost(page, invoke, { os = 'windows' } = {}) {
  const windowOps = [];
  await page.exposeFunction('__tovraHostInvoke', async (name, argsJson) => invoke(name, JSON.parse(argsJson)));
  await page.exposeFunction('__tovraHostWindowOp', (op, arg) => {
    windowOps.push(arg === undefined || arg === null ? { op } : { op, arg });
  });
  await page.addInitScript((osType) => {
    window.__tovraHost = {
      invoke: (name, argsJson) => window.__tovraHostInvoke(name, argsJson),
      windowOp: (op, arg) => window.__tovraHostWindowOp(op, arg ?? null),
      osType: () => osType,
    };
  }, os);
  return {
    windowOps,
    emit: (name, payload) => page.evaluate(([n, p]) => window.__tovraEmit?.(n, p), [name, payload]),
  };
}

/**
 * A headless core: one JSON request per stdin line, answers in request order, events on their
 * own lines. `onEvent(name, payload)` receives every event.
 */
export class CliHost {
  constructor(bin, { env, cwd, onEvent, onStderr } = {}) {
    this.pending = [];
    this.lines = [];
    this.child = spawn(bin, [], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((r) => this.child.on('exit', (code, signal) => r({ code, signal })));
    this.child.on('exit', () => {
      for (const p of this.pending.splice(0)) p.resolve({ err: 'tovra-cli exited' });
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && 'event' in msg) {
        onEvent?.(msg.event, msg.payload);
        return;
      }
      const p = this.pending.shift();
      p?.resolve(msg);
    });
    createInterface({ input: this.child.stderr }).on('line', (l) => onStderr?.(l));
  }

  /** Sends one command; resolves to {ok} or {err} exactly as the CLI answered. */
  request(cmd, args = {}) {
    return new Promise((resolve) => {
      this.pending.push({ resolve });
      this.child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}
