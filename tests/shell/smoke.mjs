// The real desktop app under Xvfb, driven as a person would: the page through the window's
// DevTools protocol, the window and the tray through xdotool. run.sh provides the display, a
// window manager (openbox) and an XEmbed tray (trayer); see the environment it passes below. The
// app is the resident host (tray, core, console) and a window process started on demand; the
// window's DevTools port is passed to that process through the host's environment.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  chooseTrayItem as chooseTrayItemShot, clickAt, clickTrayIcon, clientList, echoThrough, exitWithin, freePort, geometry,
  HOST_CLASS, isShownAndFocused, launch as launchProgram, mainWindowId, mainWindows, Page, portOpen, processAlive, run, search,
  shownMainWindow, sleep, startEcho, TRAY_ITEM, trayIconIds, tryRun, waitFor, WINDOW_CLASS, windowProcesses,
} from './harness.mjs';

const bin = process.env.TOVRA_BIN_DIR;
const work = process.env.SMOKE_WORK;
const out = process.env.SMOKE_OUT;
const trayerPid = Number(process.env.SMOKE_TRAYER_PID);
const app = path.join(bin, 'tovra');
// The version this build carries, as its tovra-cli says it.
const version = execFileSync(path.join(bin, 'tovra-cli'), ['--version'], { encoding: 'utf8' }).split(/\s+/)[1];
// The app finds the real frpc in the source tree (a development build); the demo platform runs
// the real frps beside it.
const frpBin = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'build', 'frp', 'bin');
const frpc = path.join(frpBin, 'frpc');
const frps = path.join(frpBin, 'frps');
const demoPlatform = path.join(bin, 'tovra-demo-platform');
const missingEngine = [frpc, frps, demoPlatform].filter((f) => !fs.existsSync(f));
const haveEngine = missingEngine.length === 0;
// A test of the real engine: skipped with the reason where frp or the demo platform is not
// built, but failed under CI, where a thinner run must not pass unseen.
const ci = !['', '0', 'false'].includes(process.env.CI ?? '');
function engineTest(name, options, fn) {
  if (haveEngine) return test(name, options, fn);
  const what = `missing ${missingEngine.join(', ')} (scripts/setup.sh builds them)`;
  if (ci) return test(name, () => assert.fail(`missing under CI: ${what}`));
  return test(name, { ...options, skip: what }, fn);
}
const opened = path.join(work, 'opened.log');
// Where the app saves what the page hands over for saving (no dialog under the test).
const savedFile = path.join(work, 'saved', 'log.txt');
// What the window's file dialog picks for the frpc program (TOVRA_PICK_PATH answers it).
const pickedFrpc = path.join(work, 'operator', 'frpc');
// frps and the client share this token; the exported log must not carry it.
const frpsToken = 'smoke-frps-secret';

// ---------------------------------------------------------------------------------------------
// Small helpers

function screenshot(name) {
  run('import', ['-window', 'root', path.join(out, `${name}.png`)]);
}

async function chooseTrayItem(index, shotName) {
  return chooseTrayItemShot(index, shotName ? () => screenshot(shotName) : undefined);
}

// The tray panel. run.sh starts one trayer; the tray shots swap it for one with a dark or a light
// background, so each icon is seen on both.
let trayer = { pid: trayerPid, child: null };
let panel = 'default';
const PANELS = { dark: '0x202124', light: '0xf0f0f0' };

async function stopTrayer() {
  if (trayer.child) trayer.child.kill('SIGTERM');
  else process.kill(trayer.pid, 'SIGTERM');
  await waitFor('the tray gone', () => search('--classname', '^trayer$').length === 0);
}

async function usePanel(name) {
  await stopTrayer();
  const child = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '160',
    '--height', '32', '--SetDockType', 'true', '--SetPartialStrut', 'true', '--transparent', 'true', '--alpha', '0',
    '--tint', PANELS[name]], { env: { ...process.env, HOME: path.join(work, 'session') }, stdio: 'ignore' });
  peers.children.push(child);
  trayer = { pid: child.pid, child };
  panel = name;
  // Qt puts the icon into a tray that appears later.
  await waitFor('our icon in the new tray', () => trayIconIds().length === 1, 15000);
  await sleep(700);
}

// The mark the icon carries for each overall state.
const BADGES = { running: [0x1a, 0x9f, 0x4b], failing: [0xd9, 0x30, 0x26], stopped: [0x5f, 0x66, 0x70], connecting: [0xe0, 0xa0, 0x10] };

// Every pixel of a rectangle of a picture, as [r, g, b].
function pixels(file, x, y, width, height) {
  const txt = run('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'txt:-']);
  return [...txt.matchAll(/#([0-9A-F]{6})/gi)].map((m) => [0, 2, 4].map((i) => Number.parseInt(m[1].slice(i, i + 2), 16)));
}

// The state whose mark the tray shows: the one whose colour some pixel of the icon's lower right
// quarter matches best (the mark's fill, beside its sign and ring).
function trayBadge(shot = path.join(work, 'screen.png'), take = true) {
  const [icon] = trayIconIds();
  assert.ok(icon, 'the tray icon is not there');
  const g = geometry(icon);
  if (take) run('import', ['-window', 'root', shot]);
  const half = [Math.floor(g.width / 2), Math.floor(g.height / 2)];
  const corner = pixels(shot, g.x + half[0], g.y + half[1], g.width - half[0], g.height - half[1]);
  const distance = (c, p) => Math.abs(c[0] - p[0]) + Math.abs(c[1] - p[1]) + Math.abs(c[2] - p[2]);
  const best = Object.entries(BADGES).map(([state, c]) => [state, Math.min(...corner.map((p) => distance(c, p)))])
    .sort((a, b) => a[1] - b[1])[0];
  assert.ok(best[1] < 30, `no state's mark in the corner (nearest ${best[0]}, off by ${best[1]})`);
  return { state: best[0], icon: g };
}

// Screenshots of the tray in one overall state into out/: the icon enlarged on a dark and a light
// panel, and the corner of the screen with its tooltip and with its menu.
async function trayShots(state) {
  await sameSummary(state);
  const order = panel === 'light' ? ['light', 'dark'] : ['dark', 'light'];
  for (const name of order) {
    if (panel !== name) await usePanel(name);
    const shot = path.join(work, 'screen.png');
    const bar = search('--onlyvisible', '--class', '^trayer$').map(geometry).find((g) => g.width >= 64 && g.height >= 16);
    assert.ok(bar, 'the tray panel');
    // The picture is kept whatever the check finds, so a wrong icon can be seen.
    await waitFor(`the ${state} mark on the ${name} panel`, () => {
      run('import', ['-window', 'root', shot]);
      run('convert', [shot, '-crop', `${bar.width}x${bar.height}+${bar.x}+${bar.y}`, '+repage', '-filter', 'point',
        '-resize', '600%', path.join(out, `tray-${state}-${name}.png`)]);
      return trayBadge(shot, false).state === state;
    }, 20000, 300);
  }
  const corner = ['-crop', '440x140+840+760', '+repage', '-filter', 'point', '-resize', '250%'];
  const [icon] = trayIconIds();
  const g = geometry(icon);
  const before = new Set(search('--onlyvisible', '--classname', HOST_CLASS));
  run('xdotool', ['mousemove', String(g.x + 4), String(g.y + 4), 'sleep', '0.2', 'mousemove', String(g.x + g.width / 2), String(g.y + g.height / 2)]);
  await waitFor('the tray tooltip', () => search('--onlyvisible', '--classname', HOST_CLASS).some((id) => !before.has(id)), 5000);
  await sleep(400);
  const shot = path.join(work, 'screen.png');
  run('import', ['-window', 'root', shot]);
  run('convert', [shot, ...corner, path.join(out, `tray-${state}-tooltip.png`)]);
  run('xdotool', ['mousemove', '600', '20']);
  await sleep(300);
  await clickTrayIcon(3);
  await waitFor('the tray menu', () => search('--onlyvisible', '--classname', HOST_CLASS).some((id) => !before.has(id)));
  await sleep(400);
  run('import', ['-window', 'root', shot]);
  run('convert', [shot, ...corner, path.join(out, `tray-${state}-menu.png`)]);
  run('xdotool', ['key', 'Escape']);
  await sleep(300);
}

// ---------------------------------------------------------------------------------------------
// The page's tunnel rows, clicked with the pointer in the real window

// What the X clipboard holds now, as another program would paste it.
const clipboardText = () => tryRun('xclip', ['-selection', 'clipboard', '-o']);
// xclip stays behind as the owner of what it set, so its output is not waited for.
const setClipboard = (text) => execFileSync('xclip', ['-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });

const rowExpr = (name) => `[...document.querySelectorAll('li[data-row]')].find((r) => r.querySelector('.name')?.textContent.trim() === ${JSON.stringify(name)})`;
const rowState = (name) => page.eval(`${rowExpr(name)}?.dataset.state ?? null`);

async function clickIn(expr) {
  const r = await page.eval(`(() => { const e = ${expr}; if (!e) return null; e.scrollIntoView({ block: 'center' });
    const b = e.getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()`);
  assert.ok(r, `nothing to click: ${expr}`);
  const g = geometry(mainId);
  clickAt(Math.round(g.x + r[0]), Math.round(g.y + r[1]));
}

// ---------------------------------------------------------------------------------------------
// The app process

const home = path.join(work, 'home');
const dataHome = path.join(work, 'data');
const configHome = path.join(work, 'config');
const autostartEntry = path.join(configHome, 'autostart', 'TOVRA.desktop');

// Each summary the tray shows, one a line, so it can be held beside the page's header.
const trayTrace = path.join(work, 'tray-trace.txt');
// Each desktop notification the app shows, as "title | body" lines.
const alertTrace = path.join(work, 'alert-trace.txt');
const alertsShown = () => (fs.existsSync(alertTrace) ? fs.readFileSync(alertTrace, 'utf8').split('\n').filter(Boolean) : []);
const trayText = () => (fs.existsSync(trayTrace) ? fs.readFileSync(trayTrace, 'utf8').trimEnd().split('\n').pop() : '');

// The tray and the page draw one summary from the core: the tray's line starts with the header's
// text (the tray adds the detail after a comma) in every state the run goes through.
async function sameSummary(state) {
  const header = await page.eval(`document.querySelector('[data-testid=tunnel-summary] .sum-text')?.textContent.trim() ?? ''`);
  assert.ok(header, `the page shows a summary (${state})`);
  await waitFor(`the tray says what the page says (${state}: ${header})`, () => trayText().startsWith(header), 10000);
}

function appEnv(devtoolsPort) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: configHome,
    // The single-instance socket lives here, apart from any copy the machine's user runs.
    XDG_RUNTIME_DIR: path.join(work, 'runtime'),
    TMPDIR: path.join(work, 'tmp'),
    // Links meant for the default handler end up in opened.log instead of a browser.
    PATH: `${path.join(work, 'fakebin')}:${process.env.PATH}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    // The checks read the Chinese texts; the app speaks the system's language until one is chosen.
    LANGUAGE: 'zh_CN',
    TOVRA_SAVE_PATH: savedFile,
    TOVRA_PICK_PATH: pickedFrpc,
    TOVRA_TRAY_TRACE: trayTrace,
    TOVRA_ALERT_TRACE: alertTrace,
  };
  if (devtoolsPort) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${devtoolsPort}`;
  else delete env.QTWEBENGINE_REMOTE_DEBUGGING;
  return env;
}

// Every copy started, so none outlives the run whatever step fails.
const launched = [];

// `askWhereToSave`: no path for saved files, so the app asks in its save dialog.
function launch(devtoolsPort, args = [], { askWhereToSave = false } = {}) {
  const env = appEnv(devtoolsPort);
  if (askWhereToSave) delete env.TOVRA_SAVE_PATH;
  const child = launchProgram(app, args, env);
  launched.push(child);
  return child;
}

// The window process after the window was asked for again: its window, and the page in it.
let devtoolsPort = 0;
async function reopened() {
  mainId = await shownMainWindow();
  if (page) await page.client.close().catch(() => {});
  page = await Page.attach(devtoolsPort);
  return mainId;
}

// A close of the window ends its process; the host, the tray and frpc stay.
async function windowGone(host) {
  await waitFor('the window closed', () => mainWindowId() === null);
  await waitFor('the window process ended', () => windowProcesses(host.pid).length === 0);
}

// ---------------------------------------------------------------------------------------------
// Peers on loopback: the demo platform (running the real frps) and a local service

const peers = { children: [], servers: [] };
let platform = null;
let echoPort = 0;

async function startPeers() {
  const echo = await startEcho();
  peers.servers.push(echo);
  echoPort = echo.address().port;
  if (!haveEngine) return;
  const dir = path.join(work, 'platform');
  fs.mkdirSync(path.join(dir, 'files'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify({ announcements: [], releases: [] }));
  const [api, frpsPort, lease] = [await freePort(), await freePort(), await freePort(3)];
  const child = spawn(demoPlatform, ['--listen', `127.0.0.1:${api}`, '--frps-port', String(frpsPort),
    '--data', path.join(dir, 'data.json'), '--files', path.join(dir, 'files'), '--port-range', `${lease}-${lease + 2}`,
    '--frps-bin', frps, '--frps-token', frpsToken],
  { stdio: 'ignore' });
  peers.children.push(child);
  platform = { child, apiBase: `http://127.0.0.1:${api}`, frps: frpsPort, lease, webPort: await freePort() };
  await waitFor('the demo platform', () => portOpen(api));
}

// ---------------------------------------------------------------------------------------------

let first;
let page;
let mainId;
let frpcPid = null;
// The tunnel the engine test leased and started.
let echoProxy = null;

before(async () => {
  for (const d of ['home', 'data', 'config', 'tmp', 'fakebin']) fs.mkdirSync(path.join(work, d), { recursive: true });
  fs.mkdirSync(path.join(work, 'runtime'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(work, 'fakebin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  await startPeers();

  devtoolsPort = await freePort();
  first = launch(devtoolsPort);
  mainId = await shownMainWindow();
  page = await Page.attach(devtoolsPort);
  if (platform) {
    // The page's own start-up (announcements, update check) then talks to the demo platform.
    const config = await page.ok('get_config');
    Object.assign(config, { apiBase: platform.apiBase, token: frpsToken, serverAddr: '127.0.0.1', serverPort: platform.frps, webPort: platform.webPort });
    await page.ok('save_client_config', { config });
    await page.reload();
  }
});

after(async () => {
  if (page) await page.client.close().catch(() => {});
  for (const c of launched) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  for (const c of peers.children) c.kill('SIGTERM');
  for (const s of peers.servers) s.close();
});

test('the window shows index.html at 980 x 740, centred, and stays at least 820 x 580', async () => {
  // The console's address, with its one-time ticket traded for the page's session and gone from the bar.
  assert.match(await page.url(), /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(await page.eval('document.title'), 'TOVRA');
  // Two processes: the host and its window, and the host links no web engine.
  assert.deepEqual(windowProcesses(first.pid).length, 1);
  assert.ok(!fs.readFileSync(`/proc/${first.pid}/maps`, 'utf8').includes('WebEngine'), 'the host maps no web engine');
  // The content security policy holds: a style sheet slipped into the page is refused.
  assert.equal(await page.eval(`(() => {
    const s = document.createElement('style');
    s.textContent = '#app { visibility: hidden }';
    document.head.append(s);
    const seen = getComputedStyle(document.getElementById('app')).visibility;
    s.remove();
    return seen;
  })()`), 'visible');
  const g = geometry(mainId);
  assert.deepEqual([g.width, g.height], [980, 740]);
  // Centred in the work area (the screen less the tray panel).
  const area = tryRun('xprop', ['-root', '_NET_WORKAREA']).split('=')[1].split(',').slice(0, 4).map(Number);
  assert.ok(Math.abs(g.x - (area[0] + (area[2] - 980) / 2)) <= 1, `x ${g.x}`);
  assert.ok(Math.abs(g.y - (area[1] + (area[3] - 740) / 2)) <= 1, `y ${g.y}`);
  // Frameless: the front-end draws the caption buttons, in the style of this desktop.
  assert.equal(await page.eval('document.querySelector("[data-testid=window-controls]").className'), 'wc wc-linux');
  assert.match(tryRun('xprop', ['-id', String(mainId), 'WM_NORMAL_HINTS']), /minimum size: 820 by 580/);
  await sleep(1500); // the page fades in after a load
  screenshot('window');

  run('xdotool', ['windowsize', String(mainId), '500', '300']);
  // Held at its minimum size, never below.
  const small = await waitFor('the window at its smallest', () => {
    const g = geometry(mainId);
    return g.width !== 980 && g;
  }, 3000);
  assert.deepEqual([small.width, small.height], [820, 580]);
  run('xdotool', ['windowsize', String(mainId), '980', '740']);
  await waitFor('the size back', () => geometry(mainId).width === 980);
});

test('the titlebar drags and double-click maximises; the edges resize the frameless window', async () => {
  const drag = (from, to) => run('xdotool', ['mousemove', String(from[0]), String(from[1]), 'mousedown', '1',
    'sleep', '0.2', 'mousemove', String(from[0] + 10), String(from[1] + 5), 'sleep', '0.1',
    'mousemove', String(to[0]), String(to[1]), 'sleep', '0.3', 'mouseup', '1']);
  const start = geometry(mainId);
  const [x, y] = await page.centreOf('.titlebar .spacer', mainId);
  drag([x, y], [x - 60, y + 40]);
  await waitFor('the window moved', () => {
    const g = geometry(mainId);
    return g.x === start.x - 60 && g.y === start.y + 40;
  }, 3000);

  // A loaded machine may take a while to hand the clicks to the page and the window manager, and
  // under a burst of load the X server can stamp the two clicks too far apart to pair them; a
  // second double click is allowed before the step fails.
  const doubleClickUntil = async (label, at, done) => {
    for (let attempt = 1; ; attempt++) {
      run('xdotool', ['mousemove', String(at[0]), String(at[1]), 'click', '--repeat', '2', '--delay', '80', '1']);
      try {
        await waitFor(label, done, 10000);
        return;
      } catch (e) {
        if (attempt === 2) throw e;
      }
    }
  };
  await sleep(600);
  await doubleClickUntil('maximised by a double click', [x - 60, y + 40], () => geometry(mainId).width > 980);
  await sleep(600);
  const [mx, my] = await page.centreOf('.titlebar .spacer', mainId);
  await doubleClickUntil('restored by a double click', [mx, my], () => geometry(mainId).width === 980);

  const g = geometry(mainId);
  drag([g.x + g.width - 2, g.y + 300], [g.x + g.width + 48, g.y + 300]);
  await waitFor('wider by the right edge', () => geometry(mainId).width === 1030, 3000);
  run('xdotool', ['windowsize', String(mainId), '980', '740']);
  run('xdotool', ['windowmove', String(mainId), String(start.x), String(start.y)]);
  await waitFor('back in place', () => {
    const b = geometry(mainId);
    return b.width === 980 && b.x === start.x && b.y === start.y;
  }, 3000);
});

test('commands answer through the console', async () => {
  assert.deepEqual(await page.call('get_app_version'), { ok: true, value: version });
  // Web storage (the theme, read announcements) must survive a restart; checked after the quit.
  await page.eval(`localStorage.setItem('smoke-kept', 'yes'), true`);
  for (const name of ['no_such_command', 'GET_APP_VERSION']) {
    const a = await page.call(name);
    assert.equal(a.ok, false, name);
    assert.equal(typeof a.value, 'string');
    assert.ok(a.value.includes(name), `error names the command: ${a.value}`);
  }
  const bad = await page.call('set_autostart_enabled', { enabled: 'yes' });
  assert.equal(bad.ok, false);
  assert.ok(bad.value.includes('enabled'), bad.value);
  assert.ok(!fs.existsSync(autostartEntry));
  // The front-end's own transport got the version too.
  await page.eval(`[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '设置').click()`);
  await waitFor('the version in the settings view', () => page.eval(`document.body.innerText.includes(${JSON.stringify('v' + version)})`));
});

test('the titlebar spans the window over a long view, and a toast is centred in it', async () => {
  // Layout as this web view (Qt 6.4's Chromium) draws it, which a DOM test cannot see.
  const box = (selector) => page.eval(`(() => { const b = document.querySelector(${JSON.stringify(selector)})
    .getBoundingClientRect(); return { left: b.left, right: b.right, width: b.width }; })()`);
  const closeOn = async (tab) => {
    await page.eval(`(document.querySelector('[data-tab=${tab}]').click(), true)`);
    await sleep(400);
    return (await box('[data-testid=window-controls] button[title="关闭"]')).right;
  };
  const onTunnels = await closeOn('tunnels');
  const onSettings = await closeOn('settings');
  assert.ok(await page.eval('document.querySelector(".views").scrollHeight > innerHeight'), 'the settings view overflows');
  assert.equal(onSettings, onTunnels, 'the caption buttons stay in place');
  assert.equal((await box('.titlebar')).width, await page.eval('innerWidth'));

  await page.eval(`(document.querySelector('button[data-theme-mode=system]').click(), true)`);
  await waitFor('the toast', () => page.eval(`!!document.querySelector('[data-testid=toast]')`));
  await sleep(400);
  const toast = await box('[data-testid=toast]');
  const middle = (await page.eval('innerWidth')) / 2;
  assert.ok(Math.abs((toast.left + toast.right) / 2 - middle) <= 1, `toast ${JSON.stringify(toast)}, middle ${middle}`);
});

test('a command waiting on the network blocks neither the window, a stop nor the order of commands', async (t) => {
  // A platform that accepts the connection and says nothing until the test lets it go, so how
  // slowly this machine maximises a window cannot end the wait before it is looked at.
  const held = new Set();
  let heard = '';
  const silent = net.createServer((s) => {
    held.add(s);
    s.on('data', (d) => { heard += d.toString('latin1'); });
  });
  const release = () => { for (const s of held) s.destroy(); held.clear(); };
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  t.after(() => { release(); silent.close(); });
  const config = await page.ok('get_config');
  const saved = { ...config };
  await page.ok('save_client_config', { config: { ...config, apiBase: `http://127.0.0.1:${silent.address().port}` } });
  t.after(() => page.ok('save_client_config', { config: saved }));

  // A port lease waits on the platform in the ordered queue (the platform's reads have a lane of
  // their own).
  const lease = { config: { ...config, apiBase: `http://127.0.0.1:${silent.address().port}`, proxies: [{ name: 'slow', type: 'tcp',
    localIp: '127.0.0.1', localPort: 9, remotePort: 0, leaseId: '', enabled: false, remark: '' }] }, proxyIndex: 0 };
  // Two requests sent together may reach the host either way round, so the second is sent once
  // the lease is waiting on the platform.
  await page.eval(`(window.__slow = __smoke.send('allocate_remote_port', ${JSON.stringify(lease)}), true)`);
  await waitFor('the lease request at the platform', () => heard.includes('/ports/allocate'), 5000, 20);
  await page.eval(`(window.__next = __smoke.send('get_app_version', {}), true)`);
  await sleep(200);
  await page.eval('__smoke.windowOp("toggleMaximize")');
  t.after(async () => {
    if (geometry(mainId).width > 980) await page.eval('__smoke.windowOp("toggleMaximize")');
  });
  await waitFor('the window maximised while the command waits', () => geometry(mainId).width > 980, 2000);
  const waiting = await page.eval('[__smoke.pending.has(__slow.id), __smoke.pending.has(__next.id)]');
  assert.deepEqual(waiting, [true, true], 'both commands still wait: the second runs only after the first');
  // A stop request never waits behind a platform call.
  await page.eval(`(window.__stop = __smoke.send('stop_engine', {}), true)`);
  await waitFor('stop_engine answered while the platform call waits',
    () => page.eval(`__smoke.answerOrder.includes(__stop.id) && __smoke.pending.has(__slow.id)`), 1500);
  assert.ok(await page.eval('__smoke.pending.has(__next.id)'), 'the second command still waits behind the first');

  release();
  const slow = await page.eval('__slow.answer');
  assert.equal(slow.ok, false);
  assert.deepEqual(await page.eval('__next.answer'), { ok: true, value: version });
  // Each answer has a connection of its own, so two that come together may arrive either way
  // round; the second command ran only once the first had ended.
  const [slowAt, nextAt] = await page.eval('[__smoke.answeredAt.get(__slow.id), __smoke.answeredAt.get(__next.id)]');
  assert.ok(nextAt >= slowAt - 50, `the second answered ${slowAt - nextAt} ms before the first`);
  await page.eval('__smoke.windowOp("toggleMaximize")');
  await waitFor('the window restored', () => geometry(mainId).width === 980, 3000);
});

engineTest('start_engine with the real frpc makes frpc://log and frpc://status events arrive', {}, async () => {
  let config = await page.ok('get_config');
  config.proxies = [{ name: 'echo', type: 'tcp', localIp: '127.0.0.1', localPort: echoPort, remotePort: 0,
    leaseId: '', enabled: false, remark: '' }];
  [config] = await page.ok('allocate_remote_port', { config, proxyIndex: 0 });
  config.proxies[0].enabled = true;
  await page.eval('(__smoke.events.length = 0, true)');
  const status = await page.ok('start_engine', { config });
  // A fast frpc may already have connected by the time the answer is taken; the engine's own
  // tests cover its states, this one the way its events reach the page.
  assert.ok(['starting', 'connected'].includes(status.status), status.status);
  frpcPid = status.pid;
  echoProxy = config.proxies[0];
  // Lines reach the page in batches, so the proxy's line may come a moment after the status.
  const events = await waitFor('the connected status and the proxy\'s line', async () => {
    const ev = await page.eval('__smoke.events');
    const connected = ev.some((e) => e.name === 'frpc://status' && e.payload.status === 'connected');
    const line = ev.some((e) => e.name === 'frpc://log' && e.payload.includes('start proxy success'));
    return connected && line ? ev : null;
  }, 20000);
  // Lines arrive as log events in batches and no status carries the ring; the start announces
  // its run once, before the run's first line, so the page drops the previous run's lines.
  const engineEvents = events.filter((e) => e.name.startsWith('frpc://'));
  assert.deepEqual(engineEvents.filter((e) => e.name === 'frpc://status' && 'logs' in e.payload), []);
  const runs = engineEvents.filter((e) => e.name === 'frpc://run');
  assert.deepEqual(runs.map((e) => e.payload.pid), [frpcPid]);
  const afterRun = engineEvents.slice(engineEvents.indexOf(runs[0]) + 1).find((e) => e.name === 'frpc://log');
  assert.ok(afterRun.payload.startsWith('[control] frpc started'), afterRun.payload);
  assert.ok(engineEvents.some((e) => e.name === 'frpc://log' && e.payload.includes('start proxy success')));
  assert.ok(processAlive(frpcPid));
  // Real bytes go through frps's public port and frpc to the local service and back.
  const echoed = await waitFor('an echo through the public port', () => echoThrough(platform.lease, 'smoke-echo'), 20000);
  assert.equal(echoed, 'smoke-echo');

  // The front-end's own subscription shows the lines in the Logs view.
  await page.eval(`[...document.querySelectorAll('button')].find(b => b.textContent.trim() === '日志').click()`);
  await waitFor('the log line in the Logs view', () => page.eval(`document.body.innerText.includes('login to server success')`));
  await sleep(800);
  screenshot('logs');
});

engineTest('a tunnel whose public port is taken fails beside the running one; the row and the tray say so', { timeout: 180000 }, async () => {
  let config = await page.ok('get_config');
  config.proxies = [{ ...echoProxy, enabled: true },
    { name: 'busy', type: 'tcp', localIp: '127.0.0.1', localPort: echoPort, remotePort: 0, leaseId: '', enabled: false, remark: '' }];
  [config] = await page.ok('allocate_remote_port', { config, proxyIndex: 1 });
  const busyPort = config.proxies[1].remotePort;
  assert.notEqual(busyPort, platform.lease);
  await page.ok('save_client_config', { config });
  await page.reload();
  await page.eval(`(document.querySelector('[data-tab=tunnels]').click(), true)`);
  await waitFor('echo listed as running', async () => (await rowState('echo')) === 'running', 20000);
  await trayShots('running');
  // The share panel's 复制地址 puts the address on the clipboard, as the row's copy button does.
  const address = `127.0.0.1:${platform.lease}`;
  setClipboard('old text');
  await clickIn(`${rowExpr('echo')}.querySelector('[data-testid=row-share]')`);
  await waitFor('the share panel', () => page.eval(`!!document.querySelector('[data-testid=share-qr]')`), 10000);
  await clickIn(`[...document.querySelectorAll('[data-testid=share-panel] button')].find((b) => b.textContent.trim() === '复制地址')`);
  await waitFor('the address on the clipboard from the panel', () => clipboardText() === address, 5000);
  run('xdotool', ['key', 'Escape']);
  await waitFor('the share panel closed', async () => !(await page.eval(`!!document.querySelector('[data-testid=share-panel]')`)), 5000);
  setClipboard('old text');
  await clickIn(`${rowExpr('echo')}.querySelector('.copy')`);
  await waitFor('the address on the clipboard from the row', () => clipboardText() === address, 5000);

  // Something else holds the leased port on the server's address, so frps cannot open it.
  const blocker = net.createServer();
  await new Promise((resolve, reject) => blocker.once('error', reject).listen(busyPort, '127.0.0.1', resolve));
  try {
    await clickIn(`${rowExpr('busy')}.querySelector('[role=switch]')`);
    await waitFor('busy failed', async () => (await rowState('busy')) === 'failed', 30000);
    assert.match(await page.eval(`${rowExpr('busy')}.querySelector('[data-testid=row-reason]').textContent`), /公网端口已被占用/);
    assert.equal(await rowState('echo'), 'running');
    assert.equal(await page.eval(`document.querySelector('[data-testid=tunnel-summary]').dataset.overall`), 'partial');
    assert.equal(await waitFor('an echo beside the failure', () => echoThrough(platform.lease, 'beside'), 10000), 'beside');
    await sleep(500);
    screenshot('tunnel-failing');
    await trayShots('failing');
    await page.eval(`(document.querySelectorAll('[data-testid=notice-close]').forEach((b) => b.click()), true)`);
    // 换一个端口: a new port is leased (the held one stays held), and the tunnel runs on it.
    await clickIn(`${rowExpr('busy')}.querySelector('[data-testid=row-change-port]')`);
    await waitFor('busy running on another port', async () => (await rowState('busy')) === 'running', 30000);
    const moved = (await page.ok('get_config')).proxies.find((p) => p.name === 'busy');
    assert.notEqual(moved.remotePort, busyPort);
    assert.equal(await waitFor('an echo through the new port', () => echoThrough(moved.remotePort, 'moved'), 20000), 'moved');
    await clickIn(`${rowExpr('busy')}.querySelector('[role=switch]')`);
    await waitFor('busy off', async () => (await rowState('busy')) === 'off', 20000);
  } finally {
    await new Promise((r) => blocker.close(r));
  }
  await waitFor('the running mark again', () => trayBadge().state === 'running', 10000, 300);
});

engineTest('frps lost and back: the row and the tray say so, then recover without a click', { timeout: 180000 }, async () => {
  platform.child.kill('SIGUSR1');
  await waitFor('echo no longer running', async () => (await rowState('echo')) !== 'running', 30000);
  assert.ok(await page.eval(`!!${rowExpr('echo')}.querySelector('[data-testid=row-reason]')`), 'the row says why');
  assert.equal(await page.eval(`${rowExpr('echo')}.querySelector('[role=switch]').getAttribute('aria-checked')`), 'true');
  await waitFor('the failing mark', () => trayBadge().state === 'failing', 10000, 300);
  await sleep(300);
  screenshot('recovering');
  platform.child.kill('SIGUSR2');
  await waitFor('echo running again', async () => (await rowState('echo')) === 'running', 120000, 500);
  assert.equal(await waitFor('an echo after frps came back', () => echoThrough(platform.lease, 'back'), 30000), 'back');
  await waitFor('the running mark', () => trayBadge().state === 'running', 10000, 300);
});

engineTest('frps lost while the window is in the tray: a desktop notification says which tunnel and why', { timeout: 240000 }, async () => {
  // The first close ends the window's process and says once where TOVRA went.
  const [x, y] = await page.centreOf('[data-testid=window-controls] button[title="关闭"]', mainId);
  clickAt(x, y);
  await windowGone(first);
  await waitFor('the closed-to-tray message', () => alertsShown().some((l) => l.startsWith('TOVRA 仍在运行 |')), 10000);
  await sleep(800);
  screenshot('alert-closed-to-tray');
  platform.child.kill('SIGUSR1');
  const dropped = await waitFor('the drop alert', () => alertsShown().find((l) => l.startsWith('「echo」')), 30000, 300);
  assert.match(dropped, /^「echo」已停止工作 \| \S/, 'which tunnel and why');
  await sleep(800);
  screenshot('alert-tunnel-dropped');
  platform.child.kill('SIGUSR2');
  // Its return is told as soon as the tunnel carries bytes again, not a minute after the drop.
  const back = await waitFor('an echo after frps came back', async () => ((await echoThrough(platform.lease, 'back')) === 'back' ? Date.now() : null), 120000, 200);
  const recovered = await waitFor('the recovery alert', () => (alertsShown().some((l) => l.startsWith('「echo」已恢复')) ? Date.now() : null), 10000, 100);
  assert.ok(recovered - back <= 2000, `the recovery was told ${recovered - back} ms after the tunnel ran again`);
  await clickTrayIcon(1);
  await reopened();
  await waitFor('the window shown again', () => isShownAndFocused(mainId));
  await waitFor('echo running again', async () => (await rowState('echo')) === 'running', 120000, 500);
  assert.equal(alertsShown().filter((l) => l.startsWith('TOVRA 仍在运行')).length, 1);
});

engineTest('a platform that never answers: 取消 ends the wait at once, else the switch turns back with its cause in time', { timeout: 120000 }, async (t) => {
  const held = new Set();
  const silent = net.createServer((s) => held.add(s));
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const config = await page.ok('get_config');
  const apiBase = config.apiBase;
  let proxies;
  t.after(async () => {
    for (const s of held) s.destroy();
    silent.close();
    const now = await page.ok('get_config');
    await page.ok('save_client_config', { config: { ...now, apiBase, ...(proxies ? { proxies } : {}) } });
  });
  await page.eval(`(document.querySelector('[data-tab=tunnels]').click(), true)`);
  const switchOf = `${rowExpr('echo')}.querySelector('[role=switch]')`;
  if ((await page.eval(`${switchOf}.getAttribute('aria-checked')`)) === 'true') {
    await clickIn(switchOf);
    await waitFor('echo off', async () => (await rowState('echo')) === 'off', 20000);
  }
  // Only a switch that needs a port waits on the platform (one that has its port starts at once
  // and the platform hears of it beside): echo's port is set aside while the platform is silent.
  ({ proxies } = await page.ok('get_config'));
  const portless = proxies.map((p) => (p.name === 'echo' ? { ...p, remotePort: 0, leaseId: '' } : p));
  await page.ok('save_client_config', { config: { ...(await page.ok('get_config')), proxies: portless, apiBase: `http://127.0.0.1:${silent.address().port}` } });

  await clickIn(switchOf);
  await waitFor('取消 on the waiting row', () => page.eval(`!!${rowExpr('echo')}.querySelector('[data-testid=row-cancel]')`), 5000);
  await sleep(300);
  screenshot('switch-waiting-cancel');
  const asked = Date.now();
  await clickIn(`${rowExpr('echo')}.querySelector('[data-testid=row-cancel]')`);
  await waitFor('the switch called off', () => page.eval(`document.querySelector('[data-testid=toast]')?.textContent.includes('已取消开启 echo')`), 5000, 100);
  assert.ok(Date.now() - asked < 3000, `called off after ${Date.now() - asked} ms`);
  assert.equal(await page.eval(`${switchOf}.getAttribute('aria-checked')`), 'false');

  const began = Date.now();
  await clickIn(switchOf);
  const notice = await waitFor('the platform\'s silence told', () => page.eval(`[...document.querySelectorAll('[data-testid=notice]')].find((n) => n.dataset.cause === 'timeout')?.textContent ?? null`), 25000, 200);
  const took = Date.now() - began;
  assert.match(notice, /管理平台没有响应/);
  assert.ok(took < 18000, `the switch waited ${took} ms`);
  assert.equal(await page.eval(`${switchOf}.getAttribute('aria-checked')`), 'false');
  await sleep(300);
  screenshot('switch-platform-silent');
  await page.eval(`(document.querySelectorAll('[data-testid=notice-close]').forEach((b) => b.click()), true)`);

  await page.ok('save_client_config', { config: { ...(await page.ok('get_config')), proxies, apiBase } });
  proxies = undefined; // restored: the switch below is what the saved tunnels say from here on
  await clickIn(switchOf);
  await waitFor('echo running again', async () => (await rowState('echo')) === 'running', 30000);
});

engineTest('an editor closed with Escape drops its edit; Enter saves one', {}, async () => {
  const editor = `${rowExpr('echo')}.querySelector('.editor')`;
  const remark = () => page.ok('get_config').then((c) => c.proxies.find((p) => p.name === 'echo').remark);
  const typeRemark = async (text) => {
    await clickIn(`${rowExpr('echo')}.querySelector('.name')`);
    await waitFor('the editor', () => page.eval(`!!${editor}`));
    await clickIn(`${editor}.querySelector('[data-field=remark]')`);
    run('xdotool', ['key', 'ctrl+a', 'BackSpace']);
    run('xdotool', ['type', '--delay', '30', text]);
    await waitFor('the typed remark', () => page.eval(`${editor}.querySelector('[data-field=remark]').value === ${JSON.stringify(text)}`), 5000);
  };
  await typeRemark('unsaved note');
  run('xdotool', ['key', 'Escape']);
  await waitFor('the editor closed by Escape', async () => !(await page.eval(`!!${editor}`)));
  assert.equal(await page.eval(`!!${rowExpr('echo')}.querySelector('.remark')`), false, 'no unsaved remark on the row');
  assert.equal(await remark(), '');
  await clickIn(`${rowExpr('echo')}.querySelector('.name')`);
  await waitFor('the editor again', () => page.eval(`!!${editor}`));
  assert.equal(await page.eval(`${editor}.querySelector('[data-field=remark]').value`), '', 'the edit was dropped');
  await clickIn(`${rowExpr('echo')}.querySelector('.name')`);
  await waitFor('the editor closed', async () => !(await page.eval(`!!${editor}`)));

  await typeRemark('saved note');
  run('xdotool', ['key', 'Return']);
  await waitFor('Enter saved the remark', async () => (await remark()) === 'saved note');
  await waitFor('the row shows it', () => page.eval(`${rowExpr('echo')}.querySelector('.remark')?.textContent.trim() === 'saved note'`));
  if (await page.eval(`!!${editor}`)) run('xdotool', ['key', 'Escape']);
});

engineTest('the log export is saved where asked, without the token or passwords', {}, async () => {
  await page.eval(`(document.querySelector('[data-tab=logs]').click(), true)`);
  // A line holding both kinds of secret, as a misconfigured service could leave in the console.
  const secretLine = `smoke: login with ${frpsToken}, password: hunter22`;
  // The console's history is replaced whole on every change, never edited in place.
  await page.eval(`(() => {
    const engine = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('engine');
    engine.history = engine.history.concat([{ id: 1e9, text: ${JSON.stringify(secretLine)}, level: 'info' }]);
    return true;
  })()`);
  await waitFor('the line in the console', () => page.eval(`document.querySelector('[data-testid=log-area]').innerText.includes('hunter22')`));
  fs.rmSync(path.dirname(savedFile), { recursive: true, force: true });
  fs.mkdirSync(path.dirname(savedFile));
  await clickIn(`document.querySelector('[data-testid=log-save]')`);
  const text = await waitFor('the saved file', () => {
    const t = fs.existsSync(savedFile) ? fs.readFileSync(savedFile, 'utf8') : '';
    return t.endsWith('\n') && t.includes('smoke: login') ? t : null;
  }, 10000);
  assert.deepEqual(fs.readdirSync(path.dirname(savedFile)), ['log.txt']);
  assert.ok(text.includes('login to server success'), 'the console lines are in the file');
  assert.ok(text.includes('smoke: login with ***, password: ***'), text.slice(-300));
  assert.ok(!text.includes(frpsToken) && !text.includes('hunter22'), 'no secret in the file');
  await page.eval(`(document.querySelector('[data-tab=tunnels]').click(), true)`);
  frpcPid = (await page.ok('get_engine_status')).pid;
});

engineTest('the settings name the release of the frpc that runs; the window\'s file dialog picks another program', {}, async () => {
  await page.eval(`(document.querySelector('[data-tab=settings]').click(), true)`);
  const version = (await page.ok('get_engine_status')).frpcVersion;
  assert.match(version ?? '', /^\d+\.\d+\.\d+$/);
  await waitFor('the release on screen', () => page.eval(`document.querySelector('[data-kv=frpcVersion]')?.textContent.includes(${JSON.stringify(version)})`));
  await clickIn(`document.querySelector('[data-testid=pick-frpc]')`);
  await waitFor('the picked program in its field', () => page.eval(`document.querySelector('[data-field=frpcProgram]').value === ${JSON.stringify(pickedFrpc)}`));
  // Not saved: the runs after this one keep the frpc TOVRA found.
  await page.eval(`(document.querySelector('[data-tab=tunnels]').click(), true)`);
});

test('a close request ends the window\'s process; the app and frpc go on; a tray click opens it again', async () => {
  const closed = mainId;
  const [x, y] = await page.centreOf('[data-testid=window-controls] button[title="关闭"]', mainId);
  clickAt(x, y);
  await windowGone(first);
  assert.ok(!clientList().includes(closed), 'a closed window leaves the taskbar');
  await sleep(500);
  assert.equal(first.exitCode, null);
  if (frpcPid) assert.ok(processAlive(frpcPid), 'frpc keeps running');
  assert.equal(trayIconIds().length, 1, 'the tray icon stays');
  // With no page open, the tray's 重新连接 still starts frpc afresh.
  if (frpcPid) {
    await chooseTrayItem(TRAY_ITEM.restart);
    await waitFor('frpc started afresh', () => !processAlive(frpcPid)
      && tryRun('pgrep', ['-P', String(first.pid), '-x', 'frpc']) !== '', 20000);
    frpcPid = Number(tryRun('pgrep', ['-P', String(first.pid), '-x', 'frpc']));
  }

  const asked = Date.now();
  await clickTrayIcon(1);
  await reopened();
  console.log(`# window reopened and interactive ${Date.now() - asked - 600} ms after the click`);
  await waitFor('the window shown and focused', () => isShownAndFocused(mainId));
  // The page in the new window carries on with the running core.
  if (frpcPid) assert.equal((await page.ok('get_engine_status')).pid, frpcPid);

  // Alt+F4 is a close request like any other.
  run('xdotool', ['key', 'alt+F4']);
  await windowGone(first);
  assert.equal(first.exitCode, null);
  await clickTrayIcon(1);
  await reopened();
  await waitFor('the window shown again', () => isShownAndFocused(mainId));
});

test('the tray menu "显示窗口" restores a minimised window; minimised, the page is not seen', async () => {
  const seen = () => page.eval('document.visibilityState');
  await page.eval('__smoke.windowOp("minimize")');
  await waitFor('the window minimised', () => tryRun('xprop', ['-id', String(mainId), '_NET_WM_STATE']).includes('HIDDEN'));
  // The page tells the console, so the core takes the window as closed and alerts are due.
  await waitFor('the minimised page hidden', async () => (await seen()) === 'hidden', 5000);
  await chooseTrayItem(TRAY_ITEM.show, 'tray-menu');
  await waitFor('the window restored and focused', () => isShownAndFocused(mainId));
  await waitFor('the restored page seen again', async () => (await seen()) === 'visible', 5000);
});

engineTest('a minimised window counts as closed: a tunnel that drops is told by an alert', { timeout: 240000 }, async () => {
  const drops = () => alertsShown().filter((l) => l.startsWith('「echo」已停止工作'));
  const before = drops().length;
  await page.eval('__smoke.windowOp("minimize")');
  await waitFor('the minimised page hidden', async () => (await page.eval('document.visibilityState')) === 'hidden', 5000);
  platform.child.kill('SIGUSR1');
  // The earlier drop's alert began this tunnel's quiet minute: this one may wait for its end.
  await waitFor('the drop alert while minimised', () => drops().length > before, 90000, 300);
  platform.child.kill('SIGUSR2');
  await chooseTrayItem(TRAY_ITEM.show, 'tray-menu');
  await waitFor('the window restored and focused', () => isShownAndFocused(mainId));
  await waitFor('echo running again', async () => (await rowState('echo')) === 'running', 120000, 500);
});

test('external links go to the default handler; the view never leaves the app', async () => {
  fs.rmSync(opened, { force: true });
  await page.eval(`(() => {
    const links = [['blank-https', 'https://127.0.0.1:9/blank', '_blank'], ['blank-ftp', 'ftp://127.0.0.1/file', '_blank'],
                   ['blank-mail', 'mailto:someone@127.0.0.1', '_blank'], ['plain-https', 'https://127.0.0.1:9/plain', '']];
    links.forEach(([id, href, target], i) => {
      const a = document.createElement('a');
      Object.assign(a, { id, href, target, textContent: id });
      a.style.cssText = 'position:fixed;left:' + (40 + i * 150) + 'px;top:300px;width:130px;height:40px;z-index:99999;background:#fd0;display:block';
      document.body.appendChild(a);
    });
    return true;
  })()`);
  const click = async (id, modifier) => {
    const [x, y] = await page.centreOf(`#${id}`, mainId);
    if (modifier) run('xdotool', ['mousemove', String(x), String(y), 'keydown', modifier, 'click', '1', 'keyup', modifier]);
    else clickAt(x, y);
    await sleep(400);
  };
  await click('blank-https');
  await click('blank-ftp');
  await click('blank-mail');
  await click('plain-https');
  await click('plain-https', 'ctrl');
  await click('plain-https', 'shift');
  // A new window asked for by the page itself: only the shell's own rule sees this one.
  await page.eval(`(window.open('https://127.0.0.1:9/opened', '_blank'), true)`, { userGesture: true });
  // Navigation away, and the page's own opener asked for a local file.
  const own = await page.url();
  await page.eval(`(location.href = 'https://127.0.0.1:9/navigated', true)`);
  await page.eval(`(window.open('file:///etc/passwd', '_blank', 'noopener,noreferrer'), true)`, { userGesture: true });
  // The same way once more with an address that is handed over: once it is, the local file's
  // turn has passed.
  await page.eval(`(window.open('https://127.0.0.1:9/last', '_blank', 'noopener,noreferrer'), true)`, { userGesture: true });
  const handedUrls = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : []);
  const handed = await waitFor('the last address handed over', () => {
    const urls = handedUrls();
    return urls.includes('https://127.0.0.1:9/last') && urls;
  }, 10000);
  // The plain link three times: a plain, a Ctrl and a Shift click.
  assert.deepEqual(handed.sort(), [
    'https://127.0.0.1:9/blank', 'https://127.0.0.1:9/last', 'https://127.0.0.1:9/opened', 'https://127.0.0.1:9/plain',
    'https://127.0.0.1:9/plain', 'https://127.0.0.1:9/plain', 'mailto:someone@127.0.0.1',
  ]);
  assert.equal(await page.url(), own);
  assert.ok(await page.eval('!!window.__smoke'), 'still the same page');
  await page.eval(`(document.querySelectorAll('a[id^=blank-], a[id^=plain-]').forEach(a => a.remove()), true)`);
});

test('set_autostart_enabled true twice leaves one valid entry; false removes it', async () => {
  assert.equal(await page.ok('set_autostart_enabled', { enabled: true }), null);
  assert.equal(await page.ok('set_autostart_enabled', { enabled: true }), null);
  assert.deepEqual(fs.readdirSync(path.dirname(autostartEntry)), ['TOVRA.desktop']);
  run('desktop-file-validate', [autostartEntry]);
  const exec = /^Exec=(.*)$/m.exec(fs.readFileSync(autostartEntry, 'utf8'))[1];
  assert.equal(exec, fs.realpathSync(app));
  assert.equal(await page.ok('get_autostart_enabled'), true);
  assert.equal(await page.ok('set_autostart_enabled', { enabled: false }), null);
  assert.ok(!fs.existsSync(autostartEntry));
  assert.equal(await page.ok('get_autostart_enabled'), false);
});

test('a second launch exits 0 within seconds and the first copy opens its window', async () => {
  run('xdotool', ['key', 'alt+F4']);
  await windowGone(first);
  const second = launch(null, ['--some', 'argument']);
  const result = await exitWithin(second, 10000);
  assert.deepEqual(result, { code: 0, signal: null }, second.stderrText);
  await reopened();
  await waitFor('the first copy\'s window shown and focused', () => isShownAndFocused(mainId));
  assert.deepEqual(windowProcesses(first.pid).length, 1, 'one window process');
  // A second launch while the window is open only brings it forward.
  const third = launch(null);
  assert.deepEqual(await exitWithin(third, 10000), { code: 0, signal: null }, third.stderrText);
  await sleep(500);
  assert.deepEqual(windowProcesses(first.pid).length, 1, 'still one window process');
  assert.equal(mainWindows().length, 1, 'no second window');
  assert.equal(trayIconIds().length, 1, 'no second tray icon');
  assert.equal(first.exitCode, null);
});

// Where the user left the window before quitting; the next launch puts it back there.
let leftAt = null;
const placement = (g) => ({ x: g.x, y: g.y, width: g.width, height: g.height });

test('the tray\'s "退出" ends frpc, the window and the app, with exit code 0', async () => {
  run('xdotool', ['windowsize', String(mainId), '900', '640']);
  run('xdotool', ['windowmove', String(mainId), '40', '60']);
  leftAt = await waitFor('the window moved and resized', () => {
    const g = geometry(mainId);
    return g.width === 900 && g.x === 40 ? placement(g) : null;
  });
  const running = (await page.ok('get_engine_status')).summary?.running ?? 0;
  const [windowPid] = windowProcesses(first.pid);
  await chooseTrayItem(TRAY_ITEM.quit);
  // A tunnel runs: 退出 asks first. Escape keeps it running; 退出 (Alt+Q) ends it.
  if (running > 0) {
    const question = () => search('--onlyvisible', '--classname', '^tovra$').find((id) => tryRun('xdotool', ['getwindowname', String(id)]) === '退出 TOVRA');
    const askQuit = () => waitFor('the quit question', question, 10000, 200);
    let ask = await askQuit();
    await sleep(500);
    screenshot('quit-question');
    run('xdotool', ['windowactivate', '--sync', String(ask)]);
    run('xdotool', ['key', 'Escape']);
    await waitFor('the question gone', () => !question(), 10000, 200);
    assert.equal(first.exitCode, null, 'Escape keeps TOVRA running');
    await chooseTrayItem(TRAY_ITEM.quit);
    ask = await askQuit();
    run('xdotool', ['windowactivate', '--sync', String(ask)]);
    run('xdotool', ['key', 'alt+q']);
  }
  const result = await exitWithin(first, 10000);
  assert.deepEqual(result, { code: 0, signal: null }, first.stderrText);
  if (frpcPid) assert.ok(!processAlive(frpcPid), 'frpc is gone');
  assert.ok(!processAlive(windowPid), 'the window process is gone');
  await page.client.close().catch(() => {});
  page = null;
});

engineTest('a tunnel saved as on comes up at the next launch without a click; the tray shows it stopped after', { timeout: 180000 }, async () => {
  devtoolsPort = await freePort();
  const again = launch(devtoolsPort, [], { askWhereToSave: true });
  mainId = await shownMainWindow();
  assert.deepEqual(placement(geometry(mainId)), leftAt, 'the window opens where it was left');
  page = await Page.attach(devtoolsPort);
  await waitFor('echo running without a click', async () => (await rowState('echo')) === 'running', 30000);
  assert.equal(await waitFor('an echo after the launch', () => echoThrough(platform.lease, 'resumed'), 20000), 'resumed');

  // With no path given, the log export asks where to save it.
  await page.eval(`(document.querySelector('[data-tab=logs]').click(), true)`);
  await waitFor('lines in the console', () => page.eval(`document.querySelector('[data-testid=log-area]').innerText.includes('start proxy success')`));
  const before = new Set(search('--onlyvisible', '--classname', WINDOW_CLASS));
  await clickIn(`document.querySelector('[data-testid=log-save]')`);
  const dialog = await waitFor('the save dialog', () =>
    search('--onlyvisible', '--classname', WINDOW_CLASS).find((id) => !before.has(id) && tryRun('xdotool', ['getwindowname', String(id)]) === '保存文件'));
  await sleep(800);
  screenshot('save-dialog');
  assert.ok(dialog);
  const chosen = path.join(work, 'saved', 'chosen.txt');
  run('xdotool', ['key', 'ctrl+a']);
  run('xdotool', ['type', '--delay', '20', chosen]);
  run('xdotool', ['key', 'Return']);
  const text = await waitFor('the file where the user chose', () => {
    const t = fs.existsSync(chosen) ? fs.readFileSync(chosen, 'utf8') : '';
    return t.endsWith('\n') && t.includes('start proxy success') ? t : null;
  }, 10000);
  assert.ok(!text.includes(frpsToken), 'no token in the file');
  await page.eval(`(document.querySelector('[data-tab=tunnels]').click(), true)`);
  await clickIn(`${rowExpr('echo')}.querySelector('[role=switch]')`);
  await waitFor('echo off', async () => (await rowState('echo')) === 'off', 20000);
  await trayShots('stopped');
  await chooseTrayItem(TRAY_ITEM.quit);
  assert.deepEqual(await exitWithin(again, 10000), { code: 0, signal: null }, again.stderrText);
  await page.client.close().catch(() => {});
  page = null;
});

test('without a tray the app still runs; a crashed copy\'s socket does not stop the next launch', async () => {
  await stopTrayer();
  await waitFor('the tray gone', () => search('--classname', '^trayer$').length === 0);
  const devtools = await freePort();
  const crashed = launch(devtools);
  await shownMainWindow();
  const trayless = await Page.attach(devtools);
  assert.deepEqual(await trayless.call('get_app_version'), { ok: true, value: version });
  assert.equal(await trayless.eval(`localStorage.getItem('smoke-kept')`), 'yes', 'web storage kept across launches');
  await trayless.client.close();
  assert.equal(crashed.exitCode, null);
  await sleep(1500);
  screenshot('no-tray');
  const [orphan] = windowProcesses(crashed.pid);
  crashed.kill('SIGKILL');
  await crashed.exited;
  // The window goes with its host: its input ends.
  await waitFor('the crashed copy\'s window gone', () => !processAlive(orphan));
  // Its socket file stays behind; the next copy must clear it and run, not hand over to nobody.
  // It lives in the user's private runtime folder, where no other user can listen first.
  const runtime = path.join(work, 'runtime');
  const socket = fs.readdirSync(runtime).find((f) => /^com\.molvek\.tovra-[0-9a-f]+$/.test(f));
  assert.ok(socket, 'the socket of the crashed copy');
  assert.ok(!fs.readdirSync(path.join(work, 'tmp')).includes(socket), 'nothing in the shared temp folder');
  const mode = fs.statSync(path.join(runtime, socket)).mode;
  assert.equal(mode & 0o077, 0, `only the user may connect (mode ${mode.toString(8)})`);
  // A stranger listening on the same name in the shared temp folder is not a first copy.
  const squatter = net.createServer((s) => s.end());
  await new Promise((r) => squatter.listen(path.join(work, 'tmp', socket), r));
  const next = launch(null);
  await shownMainWindow();
  assert.equal(next.exitCode, null);
  squatter.close();
  // With no tray, a second launch is the way back to a closed window.
  run('xdotool', ['key', 'alt+F4']);
  await windowGone(next);
  const second = launch(null);
  assert.deepEqual(await exitWithin(second, 10000), { code: 0, signal: null });
  await shownMainWindow();
  next.kill('SIGTERM');
  await next.exited;
});
