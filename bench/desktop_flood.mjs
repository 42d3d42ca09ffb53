// The desktop app (build/bin/tovra and its window program) under Xvfb, with the frpc stand-in
// writing BENCH_RATE lines a second for BENCH_SECONDS, its launch time against Debian's Chromium
// opening the same bundle, and what it holds in the tray beside a minimal Qt tray program.
// Prints one "name value" per line:
//   memory (PSS) of every process of the app under the flood, counted from the flood's start; the
//   CPU it uses with the Tunnels tab shown; how far the shown log trails the newest line written;
//   click-to-frame p99; switch-off-to-frpc-gone; launch ratio to Chromium and what the page
//   fetches before its tunnel list is interactive; the resident memory and CPU after the window
//   was closed, beside bench_tray_reference; the time to reopen the window.
// Everything listens on and talks to 127.0.0.1 only.
//   BENCH_SECONDS       length of the flood (default 120)
//   BENCH_RATE          lines a second the stand-in writes (default 5000)
//   BENCH_LAUNCH_RUNS   measured launches of each program (default 5)
//   BENCH_IDLE_SECONDS  how long the app sits in the tray before its resident figure (default 60)
//   BENCH_REOPEN_RUNS   measured reopenings of the window (default 5)
//   BENCH_SKIP_FLOOD=1  only the launch comparison and the resident figures
//   TOVRA_STANDIN_ADMIN=0  a stand-in that never answers the status poll (default: it answers)
//   BENCH_PROFILE=FILE  also write a 5 s CPU profile of the page under the flood (.cpuprofile)
//   BENCH_PROFILE_TUNNELS=FILE  the same with the Tunnels tab shown, at the end of the flood
//   BENCH_FLOOD_ONLY=1  only the flood (no launch comparison, no resident figures)
//   BENCH_MEMORY_LOG=FILE  also write the flood's memory samples (one JSON object a line)
//   BENCH_RESIDENT_ONLY=1  with BENCH_SKIP_FLOOD=1: only the resident figures and the reopening
//   BENCH_RESIDENT_SMAPS=PREFIX  also copy the resident host's and the tray program's smaps there
//   TOVRA_BIN_DIR       another build's bin folder
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import CDP from 'chrome-remote-interface';
import { captureConsole, freePort, portOpen, sleep, waitFor } from '../tests/shell/harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '..');
const bin = path.resolve(process.env.TOVRA_BIN_DIR ?? path.join(root, 'build', 'bin'));
const SECONDS = Number(process.env.BENCH_SECONDS ?? 120);
const RATE = Number(process.env.BENCH_RATE ?? 5000);
const LAUNCH_RUNS = Number(process.env.BENCH_LAUNCH_RUNS ?? 5);
const CHROMIUM = process.env.BENCH_CHROMIUM ?? '/usr/bin/chromium';
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 60);
const REOPEN_RUNS = Number(process.env.BENCH_REOPEN_RUNS ?? 5);

const print = (name, value) => console.log(`${name} ${value}`);

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)] : NaN;
};
const median = (xs) => quantile(xs, 0.5);

// ---------------------------------------------------------------------------------------------
// Processes

const children = [];

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: 'ignore', ...opts });
  children.push(child);
  child.exited = new Promise((resolve) => child.on('exit', () => resolve()));
  return child;
}

async function stop(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    // Chromium and the app are started in their own group so their helpers end with them.
    if (child.ownGroup) process.kill(-child.pid, signal);
    else child.kill(signal);
  } catch {
    return;
  }
  const done = await Promise.race([child.exited.then(() => true), sleep(8000).then(() => false)]);
  if (!done) {
    try {
      if (child.ownGroup) process.kill(-child.pid, 'SIGKILL');
      else child.kill('SIGKILL');
    } catch {
      // already gone
    }
    await child.exited;
  }
}

function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    return { comm: stat.slice(stat.indexOf('(') + 1, close), state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

function alive(pid) {
  const s = procStat(pid);
  return s !== null && s.state !== 'Z';
}

// The process and all its descendants, as [pid, name].
function tree(rootPid) {
  const byParent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = procStat(Number(d));
    if (!s) continue;
    if (!byParent.has(s.ppid)) byParent.set(s.ppid, []);
    byParent.get(s.ppid).push([Number(d), s.comm]);
  }
  const out = [];
  const rootStat = procStat(rootPid);
  if (!rootStat) return out;
  const queue = [[rootPid, rootStat.comm]];
  while (queue.length) {
    const p = queue.shift();
    out.push(p);
    queue.push(...(byParent.get(p[0]) ?? []));
  }
  return out;
}

// Proportional set size: shared pages (Qt, Chromium's libraries) are split between the
// processes that map them, so the sum is what the app really costs.
function pssKib(pid, field = 'Pss') {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// What the app itself holds: its anonymous memory (heaps, the page's script heap, stacks) and
// shared memory (the frames it draws), each split between the processes sharing it. The clean
// pages of the libraries are left out: the kernel drops them and reads them again as other
// programs need room, which moved a single process's figure by 25 MiB within seconds here.
function ownKib(pid) {
  return pssKib(pid, 'Pss_Anon') + pssKib(pid, 'Pss_Shmem');
}

// CPU time (user + system) of the process and its descendants so far, in seconds, in all and by
// group (see groupOf).
function cpuSeconds(rootPid) {
  const tick = 100; // USER_HZ on Linux
  const out = { total: 0, host: 0, window: 0, webengine: 0, frpc: 0 };
  for (const [pid, name] of tree(rootPid)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const s = (Number(fields[11]) + Number(fields[12])) / tick;
      out.total += s;
      out[groupOf(name)] += s;
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The share of one core the process tree uses over `seconds`, in per cent, in all and by group.
async function cpuPercent(rootPid, seconds) {
  const c0 = cpuSeconds(rootPid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const c1 = cpuSeconds(rootPid);
  const wall = (Date.now() - t0) / 1000;
  return Object.fromEntries(Object.keys(c0).map((k) => [k, (100 * (c1[k] - c0[k])) / wall]));
}

function groupOf(name) {
  if (name.startsWith('QtWebEngine')) return 'webengine';
  if (name === 'frpc') return 'frpc';
  if (name === 'tovra-window') return 'window';
  return 'host';
}

function memorySample(rootPid, measure = ownKib) {
  const sample = { total: 0, pss: 0, shmem: 0, host: 0, window: 0, webengine: 0, frpc: 0 };
  for (const [pid, name] of tree(rootPid)) {
    const kib = measure(pid);
    sample.total += kib;
    sample.pss += pssKib(pid);
    sample.shmem += pssKib(pid, 'Pss_Shmem');
    sample[groupOf(name)] += kib;
  }
  return sample;
}

// ---------------------------------------------------------------------------------------------
// Display, peers and the app

async function startXvfb(work) {
  const displayFile = path.join(work, 'display');
  const fd = fs.openSync(displayFile, 'w');
  start('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
  fs.closeSync(fd);
  const n = await waitFor('Xvfb', () => fs.readFileSync(displayFile, 'utf8').trim(), 10000);
  return `:${n}`;
}

async function startPlatform(work) {
  const dir = path.join(work, 'platform');
  fs.mkdirSync(path.join(dir, 'files'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify({ announcements: [], releases: [] }));
  const [api, frps, lease] = [await freePort(), await freePort(), await freePort()];
  start(path.join(bin, 'tovra-demo-platform'), ['--listen', `127.0.0.1:${api}`, '--frps-port', String(frps),
    '--data', path.join(dir, 'data.json'), '--files', path.join(dir, 'files'), '--port-range', `${lease}-${lease}`]);
  await waitFor('the demo platform', () => portOpen(api), 20000);
  return { apiBase: `http://127.0.0.1:${api}`, frps };
}

// The app runs from a folder of its own with the stand-in as its frpc beside it.
function appFolder(work) {
  const dir = path.join(work, 'app');
  fs.mkdirSync(dir, { recursive: true });
  for (const [from, to] of [['tovra', 'tovra'], ['tovra-window', 'tovra-window'], ['frpc-standin', 'frpc']]) {
    fs.copyFileSync(path.join(bin, from), path.join(dir, to));
    fs.chmodSync(path.join(dir, to), 0o755);
  }
  fs.cpSync(path.join(bin, 'ui'), path.join(dir, 'ui'), { recursive: true });
  for (const d of ['home', 'data', 'config', 'tmp']) fs.mkdirSync(path.join(work, d), { recursive: true });
  fs.mkdirSync(path.join(work, 'runtime'), { recursive: true, mode: 0o700 });
  return path.join(dir, 'tovra');
}

function launchApp(exe, work, display, devtools, { rate = RATE } = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: path.join(work, 'home'),
    XDG_DATA_HOME: path.join(work, 'data'),
    XDG_CONFIG_HOME: path.join(work, 'config'),
    XDG_RUNTIME_DIR: path.join(work, 'runtime'),
    TMPDIR: path.join(work, 'tmp'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    TOVRA_STANDIN_FLOOD_RATE: String(rate),
    // The stand-in answers the engine's status poll as frpc does, so the tunnel row settles on
    // "running" instead of waiting (and redrawing its pulsing mark) for the whole run.
    // TOVRA_STANDIN_ADMIN=0 gives the silent stand-in, for comparison.
    TOVRA_STANDIN_ADMIN: process.env.TOVRA_STANDIN_ADMIN ?? '1',
  };
  const child = start(exe, [], { env, detached: true });
  child.ownGroup = true;
  return child;
}

class Page {
  constructor(client) {
    this.client = client;
  }

  static async attach(port, match = () => true) {
    const target = await waitFor('the page in DevTools', async () => {
      const list = await CDP.List({ host: '127.0.0.1', port });
      return list.find((t) => t.type === 'page' && match(t));
    }, 60000, 20);
    return new Page(await CDP({ host: '127.0.0.1', port, target }));
  }

  async eval(expression) {
    const r = await this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  async ok(name, args = {}) {
    const a = await this.eval(`__smoke.call(${JSON.stringify(name)}, ${JSON.stringify(args)})`);
    if (!a.ok) throw new Error(`${name} failed: ${JSON.stringify(a.value)}`);
    return a.value;
  }

  // A trusted click at the centre of the first element matching `selector`, as the user's mouse.
  async centreOf(selector) {
    const c = await this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null; const b = e.getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()`);
    if (!c) throw new Error(`nothing matches ${selector}`);
    return c;
  }

  async click(selector) {
    await this.clickAt(await this.centreOf(selector));
  }

  async clickAt([x, y]) {
    await this.client.Input.dispatchMouseEvent({ type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    await this.client.Input.dispatchMouseEvent({ type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
  }

  close() {
    return this.client.close().catch(() => {});
  }
}

// The tunnel list is interactive once its first row is there: the configuration has been read
// from the core and the switches answer clicks.
const LIST_READY = `!!document.querySelector('[data-row="0"] [role=switch]')`;

// ---------------------------------------------------------------------------------------------
// The flood

// The newest line the log view shows at the next frame, and how long ago the stand-in wrote it
// (its lines start with their write time, "YYYY-MM-DD HH:MM:SS.mmm", local time).
const TRAIL = `new Promise((resolve) => requestAnimationFrame(() => {
  const now = Date.now();
  const lines = document.querySelectorAll('[data-testid=log-area] .line');
  let e = lines[lines.length - 1];
  for (; e; e = e.previousElementSibling) {
    const m = /^(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) /.exec(e.textContent);
    if (m) {
      const [y, mo, d, h, mi, s, ms] = m.slice(1).map(Number);
      return resolve(now - new Date(y, mo - 1, d, h, mi, s, ms).getTime());
    }
  }
  resolve(null);
}))`;

// Arms a probe that records the wall-clock time of the first frame after the next click; the
// frame is taken as painted once a task queued from its animation callback runs.
const ARM_CLICK = `(() => {
  window.__clickFrame = new Promise((resolve) => {
    document.addEventListener('click', () => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve(Date.now());
      ch.port2.postMessage(0);
    }), { capture: true, once: true });
  });
  return true;
})()`;

async function flood(page, appChild, platform) {
  // One tcp tunnel with a leased port, saved switched off; the page then reads it like a user's.
  let config = await page.ok('get_config');
  Object.assign(config, { apiBase: platform.apiBase, serverAddr: '127.0.0.1', serverPort: platform.frps, webPort: await freePort(), logLevel: 'debug' });
  config.proxies = [{ name: 'flood', type: 'tcp', localIp: '127.0.0.1', localPort: 9, remotePort: 0, leaseId: '', enabled: false, remark: '' }];
  [config] = await page.ok('allocate_remote_port', { config, proxyIndex: 0 });
  await page.ok('save_client_config', { config });
  await page.client.Page.reload({ ignoreCache: true });
  await waitFor('the tunnel list', () => page.eval(`!!window.__smoke && ${LIST_READY}`), 30000);
  // The page fetches its other tabs right after the list is up: start from a page that has
  // finished starting, so its own start is not counted as the flood's.
  await waitFor('the later tabs', () => page.eval(`!!document.querySelector('#view-logs')`), 30000);
  await sleep(3000);

  // Memory is counted from the flood's start: sampled from just before the switch is clicked.
  let t0 = Date.now();
  const elapsed = () => (Date.now() - t0) / 1000;
  const memory = [];
  let sampling = true;
  // With a memory log asked for, the page's script heap and DOM are noted beside each sample.
  const pageMetrics = async () => {
    if (!process.env.BENCH_MEMORY_LOG) return {};
    const { metrics } = await page.client.Performance.getMetrics();
    const pick = (name) => metrics.find((m) => m.name === name)?.value;
    return { jsUsed: pick('JSHeapUsedSize'), jsTotal: pick('JSHeapTotalSize'), nodes: pick('Nodes') };
  };
  if (process.env.BENCH_MEMORY_LOG) await page.client.Performance.enable();
  const sampler = (async () => {
    while (sampling) {
      memory.push({ t: elapsed(), ...memorySample(appChild.pid), ...(await pageMetrics()) });
      await sleep(1000);
    }
  })();

  // Switched on by a click, as a user would.
  await page.click('[data-row="0"] [role=switch]');
  await waitFor('the flood', () => tree(appChild.pid).some(([, n]) => n === 'frpc'), 20000);
  await waitFor('the connected state', async () => (await page.ok('get_engine_status')).status === 'connected', 20000);
  const frpcPid = tree(appChild.pid).find(([, n]) => n === 'frpc')[0];
  await page.click('[data-tab=logs]');

  if (process.env.BENCH_PROFILE) {
    await page.client.Profiler.enable();
    await page.client.Profiler.start();
    await sleep(5000);
    const { profile } = await page.client.Profiler.stop();
    fs.writeFileSync(process.env.BENCH_PROFILE, JSON.stringify(profile));
  }

  // Until 60 % of the run: how far the shown log trails, four times a second, from the first
  // frame of the Logs tab (its first showing is part of what a user sees).
  const trails = [];
  while (elapsed() < SECONDS * 0.6) {
    const ms = await page.eval(TRAIL);
    if (ms !== null) trails.push(ms);
    await sleep(250);
  }

  // Then, still under the flood: clicks between the Logs and Tunnels tabs, each timed to its frame.
  const clicks = [];
  let onLogs = true;
  const tabs = { logs: await page.centreOf('[data-tab=logs]'), tunnels: await page.centreOf('[data-tab=tunnels]') };
  while (elapsed() < SECONDS * 0.8) {
    await page.eval(ARM_CLICK);
    const before = Date.now();
    await page.clickAt(onLogs ? tabs.tunnels : tabs.logs);
    clicks.push((await page.eval('window.__clickFrame')) - before);
    onLogs = !onLogs;
    await sleep(200);
  }
  if (onLogs) await page.click('[data-tab=tunnels]');
  // The rest of the flood with the Tunnels tab shown, where nothing visible changes.
  await sleep(1000);
  if (process.env.BENCH_PROFILE_TUNNELS) {
    await page.client.Profiler.enable();
    await page.client.Profiler.start();
    await sleep(5000);
    const { profile } = await page.client.Profiler.stop();
    fs.writeFileSync(process.env.BENCH_PROFILE_TUNNELS, JSON.stringify(profile));
  }
  const tunnelsCpu = await cpuPercent(appChild.pid, Math.max(1, SECONDS - elapsed()));
  sampling = false;
  await sampler;

  // Switching the tunnel off ends frpc; the time until its process is gone.
  const toggle = await page.centreOf('[data-row="0"] [role=switch]');
  const offAt = Date.now();
  await page.clickAt(toggle);
  await waitFor('frpc gone', () => !alive(frpcPid), 20000, 2);
  const goneMs = Date.now() - offAt;

  if (process.env.BENCH_MEMORY_LOG) fs.writeFileSync(process.env.BENCH_MEMORY_LOG, memory.map((m) => JSON.stringify(m)).join('\n') + '\n');
  const base = memory[0];
  const last = memory[memory.length - 1];
  const mib = (kib) => (kib / 1024).toFixed(1);
  // Flat: the second half of the flood grows by little against the first.
  const at = (t) => memory.reduce((a, m) => (Math.abs(m.t - t) < Math.abs(a.t - t) ? m : a), base);
  print('app_flood_seconds', SECONDS);
  print('app_flood_lines_per_second', RATE);
  print('app_memory_at_start_mib', mib(base.total));
  print('app_memory_end_mib', mib(last.total));
  print('app_memory_growth_mib', mib(Math.max(...memory.map((m) => m.total)) - base.total));
  print('app_memory_end_minus_start_mib', mib(last.total - base.total));
  print('app_memory_second_half_growth_mib', mib(last.total - at(SECONDS / 2).total));
  // The same with the libraries' resident pages in (PSS), for comparison with earlier figures.
  print('app_memory_pss_at_start_mib', mib(base.pss));
  print('app_memory_pss_growth_mib', mib(Math.max(...memory.map((m) => m.pss)) - base.pss));
  print('app_memory_pss_end_minus_start_mib', mib(last.pss - base.pss));
  // Per group: the highest sample against the one at the flood's start, and when it came.
  for (const g of ['host', 'window', 'webengine', 'frpc']) {
    const peak = memory.reduce((a, m) => (m[g] > a[g] ? m : a), base);
    print(`app_memory_${g}_peak_growth_mib`, mib(peak[g] - base[g]));
    print(`app_memory_${g}_peak_at_s`, peak.t.toFixed(0));
  }
  print('app_cpu_tunnels_tab_flood_percent', tunnelsCpu.total.toFixed(1));
  for (const g of ['host', 'window', 'webengine', 'frpc']) print(`app_cpu_tunnels_tab_flood_${g}_percent`, tunnelsCpu[g].toFixed(1));
  // A run too short to take a sample has no figure rather than a made-up one.
  const seconds = (ms) => (trails.length ? (ms / 1000).toFixed(2) : 'n/a');
  print('app_log_trail_s', seconds(Math.max(...trails)));
  print('app_log_trail_median_s', seconds(median(trails)));
  print('app_clicks', clicks.length);
  print('app_click_frame_median_ms', median(clicks).toFixed(0));
  print('app_click_frame_p99_ms', quantile(clicks, 0.99).toFixed(0));
  print('app_switch_off_frpc_gone_ms', goneMs.toFixed(0));
}

// ---------------------------------------------------------------------------------------------
// Launch: the app against Chromium opening the same bundle

// Answers the page asks for at start-up, taken from the running app, so Chromium renders the
// same tunnel list without a core.
const STARTUP_COMMANDS = ['get_config', 'get_engine_status', 'get_autostart_enabled', 'get_working_dir',
  'resolve_frpc_path', 'get_app_version', 'get_tunnel_status', 'fetch_announcements', 'check_app_update'];

async function recordAnswers(page) {
  const answers = {};
  for (const name of STARTUP_COMMANDS) {
    const a = await page.eval(`__smoke.call(${JSON.stringify(name)}, {})`);
    answers[name] = a.ok ? { ok: a.value } : { err: a.value };
  }
  return answers;
}

// Serves ui/dist with a host binding in front of the bundle that answers from `answers`.
async function serveBundle(answers) {
  const dist = path.join(root, 'ui', 'dist');
  // Besides the host binding, the stub notes when the first row's switch appears (a mutation
  // observer runs before any task the page queues after it), so what was fetched before the
  // list was interactive can be told from what came after.
  const stub = `<script>window.__tovraHost = { invoke: (name) => Promise.resolve(${JSON.stringify(answers)}[name] ?? { err: '未连接' }), osType: () => 'linux' };
new MutationObserver((_, o) => { if (document.querySelector('[data-row="0"] [role=switch]')) { window.__listReadyAt = performance.now(); o.disconnect(); } }).observe(document, { subtree: true, childList: true });</script>`;
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json' };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(dist, rel);
    if (!file.startsWith(dist + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    let body = fs.readFileSync(file);
    if (rel === 'index.html') body = body.toString('utf8').replace('<head>', `<head>${stub}`);
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' }).end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

async function timeLaunch(startFn, match, onReady) {
  const devtools = await freePort();
  const t0 = Date.now();
  const child = startFn(devtools);
  const page = await Page.attach(devtools, match);
  await waitFor('an interactive tunnel list', () => page.eval(LIST_READY), 60000, 10);
  const ms = Date.now() - t0;
  if (onReady) await onReady(page);
  await page.close();
  await stop(child);
  return ms;
}

// The scripts and styles the page had asked for when its list became interactive, as gzip at
// level 9 (what a compressing server would send), in KiB.
async function fetchedBeforeList(page) {
  await waitFor('the list noted ready', () => page.eval('window.__listReadyAt !== undefined'), 10000, 10);
  const names = await page.eval(`performance.getEntriesByType('resource')
    .filter((e) => e.startTime <= window.__listReadyAt).map((e) => new URL(e.name).pathname)`);
  const dist = path.join(root, 'ui', 'dist');
  let bytes = 0;
  for (const name of names.filter((n) => /\.(js|css)$/.test(n))) {
    bytes += zlib.gzipSync(fs.readFileSync(path.join(dist, name)), { level: 9 }).length;
  }
  return { kib: bytes / 1024, files: names };
}

async function launchRatio(exe, work, display, url) {
  const profile = path.join(work, 'chromium');
  const chromium = (devtools) => {
    const child = start(CHROMIUM, ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--no-first-run', '--no-default-browser-check', '--password-store=basic', `--user-data-dir=${profile}`,
      `--remote-debugging-address=127.0.0.1`, `--remote-debugging-port=${devtools}`, '--window-size=980,680',
      `--app=${url}`], { env: { ...process.env, DISPLAY: display, HOME: path.join(work, 'home') }, detached: true });
    child.ownGroup = true;
    return child;
  };
  const app = (devtools) => launchApp(exe, work, display, devtools);
  const onBundle = (t) => t.url.startsWith(url.replace(/index\.html$/, ''));
  // One launch of each first, unmeasured: both then start with warm disk caches and profiles.
  await timeLaunch(app, () => true);
  await timeLaunch(chromium, onBundle);
  const times = { app: [], chromium: [] };
  let fetched = null;
  for (let i = 0; i < LAUNCH_RUNS; i++) {
    times.app.push(await timeLaunch(app, () => true));
    times.chromium.push(await timeLaunch(chromium, onBundle, async (page) => (fetched = await fetchedBeforeList(page))));
  }
  print('bundle_before_list_gzip_kib', fetched.kib.toFixed(1));
  print('bundle_before_list_has_log_console', fetched.files.some((f) => /LogsView/.test(f)) ? 1 : 0);
  console.log(`# fetched before the list: ${fetched.files.join(' ')}`);
  const a = median(times.app);
  const c = median(times.chromium);
  print('launch_app_ms', a.toFixed(0));
  print('launch_chromium_ms', c.toFixed(0));
  print('launch_ratio_to_chromium', (a / c).toFixed(2));
}

// ---------------------------------------------------------------------------------------------
// In the tray: the app with one running tunnel after its window was closed, beside the minimal
// tray program, and the time to open the window again

async function windowGone(appChild) {
  await waitFor('the window process gone', () => !tree(appChild.pid).some(([, n]) => n === 'tovra-window'), 20000, 20);
}

async function resident(exe, work, display) {
  const devtools = await freePort();
  const app = launchApp(exe, work, display, devtools, { rate: 0 });
  let page = await Page.attach(devtools);
  await page.client.Runtime.enable();
  await page.client.Page.enable();
  await page.client.Page.addScriptToEvaluateOnNewDocument({ source: captureConsole({ keepEvents: false }) });
  await page.client.Page.reload({ ignoreCache: true });
  await waitFor('the console helper', () => page.eval(`!!window.__smoke && ${LIST_READY}`), 30000);
  await page.ok('set_tunnel_enabled', { proxyIndex: 0, enabled: true });
  await waitFor('the tunnel connected', async () => (await page.ok('get_engine_status')).status === 'connected', 20000);
  // Not awaited: the page goes with its window.
  await page.eval('(__smoke.windowOp("close"), true)').catch(() => {});
  await page.close();
  await windowGone(app);

  const reference = start(path.join(bin, 'bench_tray_reference'), [], { env: { ...process.env, DISPLAY: display } });
  await sleep(Math.max(0, IDLE_SECONDS - 10) * 1000);
  const idleCpu = await cpuPercent(app.pid, Math.min(10, IDLE_SECONDS));
  // Beside a whole program, what counts is everything resident: PSS, the libraries' pages too.
  const held = memorySample(app.pid, (pid) => pssKib(pid));
  const referenceKib = pssKib(reference.pid);
  // Where each program's pages are, mapping by mapping, for finding what to trim.
  if (process.env.BENCH_RESIDENT_SMAPS) {
    for (const [pid, name] of [[app.pid, 'tovra'], [reference.pid, 'reference']])
      fs.writeFileSync(`${process.env.BENCH_RESIDENT_SMAPS}.${name}`, fs.readFileSync(`/proc/${pid}/smaps`));
  }
  await stop(reference);
  const mib = (kib) => (kib / 1024).toFixed(1);
  print('app_resident_idle_seconds', IDLE_SECONDS);
  print('app_resident_mib', mib(held.total - held.frpc));
  print('app_resident_frpc_mib', mib(held.frpc));
  print('tray_reference_mib', mib(referenceKib));
  print('app_resident_ratio_to_tray_reference', ((held.total - held.frpc) / referenceKib).toFixed(2));
  print('app_idle_cpu_percent', idleCpu.total.toFixed(2));

  // A second launch asks the running copy for its window; timed to the interactive list.
  const env = { ...process.env, DISPLAY: display, HOME: path.join(work, 'home'), XDG_DATA_HOME: path.join(work, 'data'),
    XDG_CONFIG_HOME: path.join(work, 'config'), XDG_RUNTIME_DIR: path.join(work, 'runtime'), TMPDIR: path.join(work, 'tmp') };
  const reopen = [];
  for (let i = 0; i <= REOPEN_RUNS; i++) {
    const t0 = Date.now();
    start(exe, [], { env });
    page = await Page.attach(devtools);
    await waitFor('an interactive tunnel list', () => page.eval(LIST_READY), 30000, 10);
    // The first one warms the disk cache, as in the launch comparison.
    if (i > 0) reopen.push(Date.now() - t0);
    await page.eval(`(fetch('/api/window', { method: 'POST', credentials: 'omit', body: '{"op":"close"}',
      headers: { 'X-Tovra-Session': sessionStorage.getItem('tovra.consoleSession') ?? '' } }), true)`).catch(() => {});
    await page.close();
    await windowGone(app);
    await sleep(1000);
  }
  print('app_reopen_ms', median(reopen).toFixed(0));
  print('app_reopen_max_ms', Math.max(...reopen).toFixed(0));
  await stop(app);
}

// ---------------------------------------------------------------------------------------------

async function main() {
  for (const f of ['tovra', 'tovra-window', 'ui', 'frpc-standin', 'tovra-demo-platform', 'bench_tray_reference']) {
    if (!fs.existsSync(path.join(bin, f))) throw new Error(`${path.join(bin, f)} is not built`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tovra-desktop-bench-'));
  let server;
  try {
    const display = await startXvfb(work);
    const platform = await startPlatform(work);
    const exe = appFolder(work);

    const devtools = await freePort();
    const app = launchApp(exe, work, display, devtools);
    const page = await Page.attach(devtools);
    await page.client.Page.enable();
    await page.client.Runtime.enable();
    await page.client.Page.addScriptToEvaluateOnNewDocument({ source: captureConsole({ keepEvents: false }) });
    await page.client.Page.reload({ ignoreCache: true });
    await waitFor('the console helper in the page', () => page.eval('!!window.__smoke && document.readyState === "complete"'), 30000);

    if (process.env.BENCH_SKIP_FLOOD === '1') {
      let config = await page.ok('get_config');
      Object.assign(config, { apiBase: platform.apiBase, serverAddr: '127.0.0.1', serverPort: platform.frps, webPort: await freePort() });
      config.proxies = [{ name: 'flood', type: 'tcp', localIp: '127.0.0.1', localPort: 9, remotePort: 0, leaseId: '', enabled: false, remark: '' }];
      [config] = await page.ok('allocate_remote_port', { config, proxyIndex: 0 });
      await page.ok('save_client_config', { config });
    } else {
      await flood(page, app, platform);
    }
    if (process.env.BENCH_FLOOD_ONLY === '1') return;
    const answers = await recordAnswers(page);
    await page.close();
    await stop(app);

    if (process.env.BENCH_RESIDENT_ONLY !== '1') {
      server = await serveBundle(answers);
      await launchRatio(exe, work, display, `http://127.0.0.1:${server.address().port}/index.html`);
    }
    await resident(exe, work, display);
  } finally {
    server?.close();
    for (const child of children.reverse()) await stop(child);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`desktop bench: ${e.stack ?? e}`);
  process.exitCode = 1;
});
