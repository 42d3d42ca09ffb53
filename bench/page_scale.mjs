// The page at 1 and at 1,000 connected tunnels, served by the core's own loopback console
// (`tovra-cli --run --console`) to Debian's Chromium, with the demo platform running the real frps
// and the core the real frpc. For each count: what the first screen fetches over every request
// (bytes on the wire, headers included, until the tunnel list is interactive), the time a reload
// takes to a usable list (the page's bodies alone too, as its resource timing counts them), the
// page's elements, the memory (PSS) of the browser's processes and
// their CPU at idle, with frpc's own CPU printed apart. Ratios compare 1,000 tunnels with one.
// Prints "name value" lines. Everything listens on and talks to 127.0.0.1 only.
//   BENCH_PAGE_COUNTS   tunnel counts (default "1 1000"; the ratios need 1 and the largest)
//   BENCH_PAGE_RELOADS  measured reloads for each count (default 5)
//   BENCH_IDLE_SECONDS  the idle stretch for the CPU figures (default 20)
//   BENCH_PAGE_SHOTS    a folder: also a screenshot of the list halfway down, in both themes
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, readdirSync, symlinkSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser, uiDir } from '../ui/e2e/harness.mjs';
import { binDir, buildPage, frpBin, freePort, newRun, requirePrograms, waitForPort } from '../ui/e2e/world.mjs';

const COUNTS = (process.env.BENCH_PAGE_COUNTS ?? '1 1000').split(/\s+/).filter(Boolean).map(Number);
const RELOADS = Number(process.env.BENCH_PAGE_RELOADS ?? 5);
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 20);
const FIRST_SCREEN_GOAL_KIB = 70;
const print = (name, value) => console.log(`${name} ${value}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

requirePrograms('page_scale', [join(binDir, 'tovra-cli'), join(binDir, 'tovra-demo-platform'), join(frpBin, 'frpc'), join(frpBin, 'frps')]);
buildPage('page_scale');

// ---- processes --------------------------------------------------------------------------------

function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').slice(0).split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks / 100;
}
function pssMib(pids) {
  let kib = 0;
  for (const pid of pids) {
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) kib += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

// ---- the world: the platform with frps, the core with its console ----------------------------

const run = newRun('tovra-bench-page-');
const { tmp, cleanups, diagnostics } = run;
const largest = Math.max(...COUNTS);

async function startPlatform() {
  const leaseFirst = await freePort(largest + 2);
  const outside = async () => {
    for (;;) {
      const p = await freePort();
      if (p < leaseFirst || p >= leaseFirst + largest + 2) return p;
    }
  };
  const platformPort = await outside();
  const frpsPort = await outside();
  const platform = spawn(join(binDir, 'tovra-demo-platform'), ['--listen', `127.0.0.1:${platformPort}`, '--frps-port', String(frpsPort),
    '--frps-bin', join(frpBin, 'frps'), '--port-range', `${leaseFirst}-${leaseFirst + largest + 1}`], { stdio: 'ignore' });
  cleanups.push(() => platform.kill('SIGTERM'));
  await waitForPort(platformPort, 'tovra-demo-platform', 20000);
  return { platformPort, frpsPort };
}

async function startCore() {
  const dataHome = join(tmp, 'data');
  mkdirSync(dataHome, { recursive: true });
  // The core serves the page beside its program: this one serves the page just built.
  const app = join(tmp, 'app');
  mkdirSync(app, { recursive: true });
  copyFileSync(join(binDir, 'tovra-cli'), join(app, 'tovra-cli'));
  chmodSync(join(app, 'tovra-cli'), 0o755);
  symlinkSync(join(uiDir, 'dist'), join(app, 'ui'));
  const core = spawn(join(app, 'tovra-cli'), ['--run', '--console', '127.0.0.1:0'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: tmp }, stdio: ['ignore', 'ignore', 'pipe'] });
  cleanups.push(() => core.kill('SIGKILL'));
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: core.stderr }).on('line', (l) => {
      diagnostics.push('[core] ' + l);
      const m = l.match(/^console: (http:\/\/127\.0\.0\.1:\d+\/#ticket=[0-9a-f]+)$/);
      if (m) resolve(m[1]);
    });
    core.on('exit', (code) => reject(new Error(`tovra-cli ended with ${code}`)));
  });
  // The printed address's ticket buys this script's session, as a page's does.
  const { origin, hash } = new URL(url);
  const traded = await post(url, '/api/session', { Origin: origin }, JSON.stringify({ ticket: hash.slice('#ticket='.length) }));
  if (traded.status !== 200) throw new Error(`session: HTTP ${traded.status} ${traded.text}`);
  session = JSON.parse(traded.text).session;
  return { core, url };
}

let session = '';

function post(url, path, headers, body) {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method: 'POST', timeout: 120000,
      headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

/** A window's address with a fresh one-time ticket: each browser context opens one. */
async function windowUrl(url) {
  const minted = await post(url, '/api/ticket', { 'X-Tovra-Session': session }, '{}');
  if (minted.status !== 200) throw new Error(`ticket: HTTP ${minted.status} ${minted.text}`);
  return new URL(`/#ticket=${JSON.parse(minted.text).ticket}`, url).href;
}

function invoke(url, cmd, args = {}) {
  const { port } = new URL(url);
  const body = JSON.stringify({ cmd, args });
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/api/invoke', method: 'POST', timeout: 120000,
      headers: { 'X-Tovra-Session': session, 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        const answer = res.statusCode === 200 ? JSON.parse(text) : { err: `HTTP ${res.statusCode}` };
        if (answer.err !== undefined) reject(new Error(`${cmd}: ${answer.err}`));
        else resolve(answer.ok);
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

/** n tunnels leased and running; the ones beyond n switched off. */
async function runTunnels(url, world, n, echoPort) {
  await invoke(url, 'stop_engine');
  let config = await invoke(url, 'get_config');
  config = { ...config, language: 'zh-CN', apiBase: `http://127.0.0.1:${world.platformPort}`, serverAddr: '127.0.0.1', serverPort: world.frpsPort };
  if (!config.webPort) config.webPort = await freePort();
  while (config.proxies.length < n) {
    config.proxies.push({ name: `bench${config.proxies.length}`, type: 'tcp', localIp: '127.0.0.1', localPort: echoPort, remotePort: 0, leaseId: '', enabled: false, remark: '' });
  }
  config.proxies = config.proxies.slice(0, n);
  for (let i = 0; i < n; i++) {
    if (config.proxies[i].remotePort === 0) [config] = await invoke(url, 'allocate_remote_port', { config, proxyIndex: i });
  }
  config.proxies.forEach((p) => (p.enabled = true));
  await invoke(url, 'save_client_config', { config });
  await invoke(url, 'reconnect_tunnels');
  for (let waited = 0; ; waited += 100) {
    const s = await invoke(url, 'get_engine_status');
    if (s.summary?.state === 'running' && s.summary.running === n) return s.pid;
    if (waited > 120000) throw new Error(`not all ${n} tunnels ran: ${s.summary?.text}`);
    await sleep(100);
  }
}

// ---- the page ---------------------------------------------------------------------------------

const LIST_READY = '[data-row="0"] [role=switch]';

/** Bytes on the wire of every request the page made until `ready` resolves. */
async function wireBytes(page, go) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const finished = new Map();
  const streaming = new Map();
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url.replace(/\?.*/, '')));
  cdp.on('Network.dataReceived', (e) => streaming.set(e.requestId, (streaming.get(e.requestId) ?? 0) + e.encodedDataLength));
  cdp.on('Network.loadingFinished', (e) => finished.set(e.requestId, e.encodedDataLength));
  await go();
  // The bodies alone, as the page's own resource timing counts them (compressed as sent).
  const bodies = await page.evaluate(() =>
    [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')].reduce((n, e) => n + (e.encodedBodySize || 0), 0));
  let bytes = 0;
  for (const [id, n] of streaming) if (!finished.has(id)) bytes += n;
  for (const n of finished.values()) bytes += n;
  await cdp.detach();
  if (process.env.BENCH_PAGE_VERBOSE) {
    for (const [id, url] of urls) console.log(`# ${((finished.get(id) ?? streaming.get(id) ?? 0) / 1024).toFixed(1)} KiB ${url}`);
  }
  return { kib: bytes / 1024, bodyKib: bodies / 1024, requests: urls.size };
}

async function main() {
  const world = await startPlatform();
  const echo = (await import('node:net')).createServer((s) => s.pipe(s));
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  cleanups.push(() => echo.close());
  const { core, url } = await startCore();
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  // The browser's processes are this program's children named after it.
  const browserPids = () => tree(process.pid).filter((pid) => {
    try {
      return /chrom/i.test(readFileSync(`/proc/${pid}/comm`, 'utf8'));
    } catch {
      return false;
    }
  });
  const figures = {};
  for (const n of COUNTS) {
    const frpcPid = await runTunnels(url, world, n, echo.address().port);
    const context = await browser.newContext({ viewport: { width: 980, height: 740 }, locale: 'zh-CN' });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.log('# page error: ' + e.message));
    page.on('console', (m) => m.type() === 'error' && console.log('# console: ' + m.text()));
    const first = await wireBytes(page, async () => {
      await page.goto(await windowUrl(url));
      await page.locator(LIST_READY).waitFor({ timeout: 60000 });
    });
    const ok = page.getByRole('button', { name: '知道了' });
    if (await ok.waitFor({ timeout: 3000 }).then(() => true, () => false)) await ok.click();
    const reloads = [];
    for (let i = 0; i < RELOADS + 1; i++) {
      const t0 = performance.now();
      await page.reload();
      await page.locator(LIST_READY).waitFor({ timeout: 60000 });
      if (i > 0) reloads.push(performance.now() - t0); // the first one warms the caches
    }
    await sleep(3000);
    if (process.env.BENCH_PAGE_DEBUG) {
      console.log('# debug', JSON.stringify(await page.evaluate(() => ({
        cls: document.querySelector('.rows')?.className, rows: document.querySelectorAll('li[data-row]').length,
        sh: document.querySelector('.scroller')?.scrollHeight, ch: document.querySelector('.scroller')?.clientHeight }))));
    }
    if (process.env.BENCH_PAGE_SHOTS) {
      // A look at the list as a person sees it, halfway down, in both themes.
      await page.locator('.scroller').evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
      await sleep(300);
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        await sleep(400);
        await page.screenshot({ path: join(process.env.BENCH_PAGE_SHOTS, `tunnels-${n}-${theme}.png`) });
      }
      await page.locator('.scroller').evaluate((el) => (el.scrollTop = 0));
    }
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    const windowPids = browserPids();
    const memory = pssMib(windowPids);
    const corePids = [core.pid];
    const c0 = cpuSeconds(windowPids);
    const k0 = cpuSeconds(corePids);
    const f0 = cpuSeconds([frpcPid]);
    const t0 = performance.now();
    await sleep(IDLE_SECONDS * 1000);
    const wall = (performance.now() - t0) / 1000;
    const pct = (a, b) => ((b - a) / wall) * 100;
    const f = {
      first_screen_kib: first.kib,
      first_screen_body_kib: first.bodyKib,
      first_screen_requests: first.requests,
      reload_ms: median(reloads),
      elements,
      window_pss_mib: memory,
      window_idle_cpu_pct: pct(c0, cpuSeconds(windowPids)),
      core_idle_cpu_pct: pct(k0, cpuSeconds(corePids)),
      frpc_idle_cpu_pct: pct(f0, cpuSeconds([frpcPid])),
    };
    figures[n] = f;
    for (const [k, v] of Object.entries(f)) print(`page_${n}_${k}`, Number.isInteger(v) ? v : v.toFixed(2));
    await context.close();
  }
  const one = figures[1];
  const many = figures[largest];
  if (one) {
    print('first_screen_ratio_to_70kib', (one.first_screen_kib / FIRST_SCREEN_GOAL_KIB).toFixed(2));
    print('first_screen_body_ratio_to_70kib', (one.first_screen_body_kib / FIRST_SCREEN_GOAL_KIB).toFixed(2));
    if (many && largest !== 1) {
      print(`window_memory_ratio_${largest}_to_1`, (many.window_pss_mib / one.window_pss_mib).toFixed(2));
      print(`reload_ratio_${largest}_to_1`, (many.reload_ms / one.reload_ms).toFixed(2));
      print(`idle_cpu_ratio_${largest}_to_1`, ((many.window_idle_cpu_pct + many.core_idle_cpu_pct) / Math.max(0.01, one.window_idle_cpu_pct + one.core_idle_cpu_pct)).toFixed(2));
    }
  }
}

try {
  await main();
} catch (e) {
  console.error(`page_scale: ${e.stack ?? e}`);
  console.error(diagnostics.slice(-20).join('\n'));
  process.exitCode = 1;
} finally {
  for (const c of cleanups.reverse()) await Promise.resolve(c()).catch(() => {});
}
