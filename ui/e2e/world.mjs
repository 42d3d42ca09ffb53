// What the browser runs against a real core share: the programs they need, the built page,
// loopback helpers, the world they start (a local web service and the demo platform, which runs
// the real frps) and the steps with their closing report.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, get } from 'node:http';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../../tests/support/ports.mjs';
import { repoDir, uiDir } from './harness.mjs';

export const binDir = process.env.TOVRA_BIN_DIR || join(repoDir, 'build', 'bin');
export const frpBin = join(repoDir, 'build', 'frp', 'bin');
export const demoData = join(repoDir, 'tools', 'demo_platform', 'demo.json');

/** Ends the run at once, saying what to build, when one of the programs is not there. */
export function requirePrograms(label, programs) {
  const missing = programs.filter((p) => !existsSync(p));
  if (!missing.length) return;
  console.error(`${label}: missing program(s): ${missing.join(', ')}`);
  console.error(`${label}: build the C++ tools first (cmake --build) or point TOVRA_BIN_DIR at their folder; scripts/install-frp.sh builds frpc and frps.`);
  process.exit(1);
}

/** Builds the page into ui/dist; a failed build ends the run with the builder's output. */
export function buildPage(label) {
  try {
    execFileSync(process.execPath, [join(uiDir, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn'], {
      cwd: uiDir,
      stdio: 'pipe',
    });
  } catch (e) {
    console.error(String(e.stdout ?? ''), String(e.stderr ?? ''));
    console.error(`${label}: the front-end build failed`);
    process.exit(1);
  }
}

export { freePort };

export function portOpen(port) {
  return new Promise((r) => {
    const c = createConnection({ host: '127.0.0.1', port }, () => {
      c.end();
      r(true);
    });
    c.on('error', () => r(false));
  });
}

export async function waitForPort(port, what, ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await portOpen(port)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not listen on 127.0.0.1:${port}`);
}

export function httpGet(port, path = '/') {
  return new Promise((resolve, reject) => {
    const req = get({ host: '127.0.0.1', port, path, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

/** fn's result once it stops throwing; its last error, named by `what`, when ms pass first. */
export async function eventually(fn, what, ms = 20000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      return await fn();
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`${what}: ${last?.message ?? last}`);
}

/**
 * One run: its own temporary folder, what to undo at the end (last in, first out), the lines to
 * show when it fails, and its named steps. A failed step is reported and ends the run (it throws);
 * finish() prints the diagnostics of a failed run, undoes everything and counts the steps.
 */
export function newRun(tmpPrefix) {
  const cleanups = [];
  const diagnostics = [];
  const results = [];
  const tmp = mkdtempSync(join(tmpdir(), tmpPrefix));
  cleanups.push(() => rmSync(tmp, { recursive: true, force: true }));
  async function step(name, fn) {
    const started = Date.now();
    try {
      await fn();
      results.push({ name, ok: true });
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      results.push({ name, ok: false });
      console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
      throw e;
    }
  }
  async function finish() {
    if (process.exitCode) {
      console.log('--- diagnostics ---');
      console.log(diagnostics.slice(-60).join('\n'));
    }
    for (const c of cleanups.reverse()) await Promise.resolve().then(c).catch(() => {});
    const passed = results.filter((r) => r.ok).length;
    console.log(`${passed} passed, ${results.length - passed} failed`);
  }
  return { tmp, cleanups, diagnostics, step, finish };
}

/**
 * A loopback web service that answers every request with pageText, and the demo platform on
 * ports of this run's own (leases from a few of its own as well, so parallel runs on one machine
 * do not collide), running the real frps. Both are undone with the run.
 */
export async function startWorld(run, pageText, { data = demoData } = {}) {
  const web = createServer((_req, res) => res.end(pageText));
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const webPort = web.address().port;
  run.cleanups.push(() => new Promise((r) => web.close(r)));

  const platformPort = await freePort();
  const frpsPort = await freePort();
  const leaseFirst = await freePort(5);
  const platformArgs = ['--listen', `127.0.0.1:${platformPort}`, '--frps-port', String(frpsPort), '--files', join(run.tmp, 'files'),
    '--frps-bin', join(frpBin, 'frps'), '--port-range', `${leaseFirst}-${leaseFirst + 4}`];
  if (existsSync(data)) platformArgs.push('--data', data);
  const platform = spawn(join(binDir, 'tovra-demo-platform'), platformArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
  platform.stdout.on('data', (d) => run.diagnostics.push('[platform] ' + d));
  platform.stderr.on('data', (d) => run.diagnostics.push('[platform] ' + d));
  run.cleanups.push(() => platform.kill('SIGTERM'));
  await waitForPort(platformPort, 'tovra-demo-platform', 20000);
  return { webPort, platformPort, frpsPort, platform };
}
