// Screenshots of the messages and update screens of the real desktop app, in the light and the
// dark theme, for a person to look at: the pop-up announcement at start, the bell with its dot and
// the message panel, the "New" button, the 软件更新 card, the update dialog and the download
// progress (in the card, and behind the update dialog opened during the download).
//
//   node tests/shell/screenshots.mjs        (TOVRA_BIN_DIR picks another build's bin folder)
//
// Everything runs on its own Xvfb display with openbox, against peers on 127.0.0.1: the demo
// platform serves the announcements and a newer release, and a small server in front of it serves
// that release's installer slowly (so the progress stays on screen), then cuts the connection. The
// installation therefore fails with "下载中断…" before anything is verified or run, and the app
// stays up. The pictures land in tests/shell/out/; the script stops at the first screen that is
// not as expected.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, geometry, mainWindowId, Page, portOpen, run, sleep, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const bin = path.resolve(process.env.TOVRA_BIN_DIR ?? path.join(root, 'build/bin'));
const out = path.join(here, 'out');
const APP_ID = 'com.molvek.tovra';

// The release on offer and its installer. The installer is never sent whole, and its digest is
// that of the whole file, so even a download taken for complete would be refused.
const RELEASE = {
  id: 7,
  version: '0.2.0',
  platform: '',
  channel: '',
  title: 'TOVRA 0.2.0',
  changelog: '- 隧道列表支持拖动排序\n- 日志视图可按关键字过滤\n- 修复：托盘菜单偶尔不响应',
  file_name: 'tovra-0.2.0-linux-x64.sh',
  file_size: 2_000_000,
  sha256: '',
  force_update: false,
  published: true,
  download_url: '',
};
const installer = Buffer.alloc(RELEASE.file_size, 'tovra-screenshots ');
RELEASE.sha256 = crypto.createHash('sha256').update(installer).digest('hex');
const TRICKLE_MS = 20000; // how long the download crawls before the connection is cut
const CUT_AT = 0.9; // share of the installer sent before the cut

// Platform order: the pop-up first. Id 1 is marked read in web storage before each load; id 4 is
// an update notice for the running version, which the update answer hides from the list.
const ANNOUNCEMENTS = [
  {
    id: 3, kind: 'update', title: 'TOVRA 0.2.0 已发布', linked_version: '0.2.0', pinned: true, popup: true, published: true,
    content: '新版本带来 **隧道拖动排序** 与 **日志过滤**。\n\n- 在「设置 → 软件更新」中一键安装\n- 更新时软件会自动重启',
  },
  {
    id: 2, kind: 'maintenance', title: '演示平台维护说明', linked_version: '', pinned: false, popup: false, published: true,
    content: '演示平台只在本机运行，端口租约保存在内存中，重启后由客户端重新绑定。',
  },
  {
    id: 1, kind: 'notice', title: '欢迎使用 TOVRA', linked_version: '', pinned: false, popup: false, published: true,
    content: '新建隧道时会自动分配公网端口。',
  },
  {
    id: 4, kind: 'Update', title: '0.1.5 更新说明（不应出现）', linked_version: '0.1.5', pinned: false, popup: false, published: true,
    content: '当前版本的更新公告。',
  },
];

const children = [];
const servers = [];

function spawnChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  children.push(child);
  child.stderrText = '';
  child.stderr?.on('data', (d) => (child.stderrText += d));
  return child;
}

// Xvfb (it picks a free display and writes its number to fd 3) and openbox as window manager.
async function startDesktop(work) {
  const xvfb = spawnChild('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => reject(new Error(`Xvfb did not start: ${xvfb.stderrText}`)));
  });
  process.env.DISPLAY = display;
  const session = path.join(work, 'session');
  fs.mkdirSync(session, { recursive: true });
  spawnChild('openbox', ['--sm-disable'], { env: { ...process.env, HOME: session } });
  await waitFor('the window manager', () => run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'));
}

async function startPlatform(work) {
  const dir = path.join(work, 'platform');
  fs.mkdirSync(path.join(dir, 'files'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify({ announcements: ANNOUNCEMENTS, releases: [RELEASE] }));
  const [api, frps] = [await freePort(), await freePort()];
  const child = spawnChild(path.join(bin, 'tovra-demo-platform'), ['--listen', `127.0.0.1:${api}`,
    '--frps-port', String(frps), '--data', path.join(dir, 'data.json'), '--files', path.join(dir, 'files')]);
  await waitFor('the demo platform', async () => {
    assert.equal(child.exitCode, null, `the demo platform ended: ${child.stderrText}`);
    return portOpen(api);
  });
  return { api, frps };
}

// The app's platform address: the installer download is served here, slowly, and cut short;
// every other request goes on to the demo platform unchanged.
async function startFront(platformPort) {
  const downloads = [];
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url.startsWith(`/api/v1/updates/${RELEASE.id}/download`)) {
      downloads.push(Date.now());
      trickle(res);
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port: platformPort, method: req.method, path: req.url,
      headers: { ...req.headers, host: `127.0.0.1:${platformPort}` } }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', (e) => res.destroy(e));
    req.pipe(upstream);
  });
  servers.push(server);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, downloads };
}

function trickle(res) {
  const cut = Math.floor(RELEASE.file_size * CUT_AT);
  const steps = 100;
  const piece = Math.ceil(cut / steps);
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(RELEASE.file_size) });
  let sent = 0;
  const timer = setInterval(() => {
    if (res.destroyed) return clearInterval(timer);
    if (sent >= cut) {
      clearInterval(timer);
      // Short of Content-Length: the app must take this as a broken download.
      res.socket?.destroy();
      return;
    }
    const n = Math.min(piece, cut - sent);
    res.write(installer.subarray(sent, sent + n));
    sent += n;
  }, TRICKLE_MS / steps);
  res.on('close', () => clearInterval(timer));
}

function launchApp(work, devtools, platform, frontPort) {
  const dirs = Object.fromEntries(['home', 'data', 'config', 'tmp', 'runtime'].map((d) => [d, path.join(work, d)]));
  for (const d of Object.values(dirs)) {
    fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    fs.chmodSync(d, 0o700);
  }
  // Saved before the first start, so the start-up check and fetch already reach the loopback peers.
  const dataDir = path.join(dirs.data, APP_ID);
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'client-config.json'), JSON.stringify({
    serverAddr: '127.0.0.1',
    serverPort: platform.frps,
    proxies: [{ name: 'web', type: 'tcp', localIp: '127.0.0.1', localPort: 8080, remotePort: 0, leaseId: '',
      enabled: false, remark: '' }],
    apiBase: `http://127.0.0.1:${frontPort}`,
    theme: 'light',
  }, null, 2));
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    // The pictures are of the Chinese window; the app follows the system's language otherwise.
    LANGUAGE: 'zh_CN',
  };
  const app = spawnChild(path.join(bin, 'tovra'), [], { env });
  return { app, updateFolder: path.join(dirs.runtime, 'tovra-ota') };
}

// ---------------------------------------------------------------------------------------------
// Driving the page as a person would: real pointer clicks at the element's place on screen

let page;
let windowId;

// The element is found by a selector and, optionally, its exact trimmed text.
async function centreOf(selector, text) {
  const r = await page.eval(`(() => {
    const all = [...document.querySelectorAll(${JSON.stringify(selector)})];
    const e = all.find((x) => ${JSON.stringify(text ?? null)} === null || x.textContent.trim() === ${JSON.stringify(text ?? '')});
    if (!e) return null;
    const b = e.getBoundingClientRect();
    return [b.x + b.width / 2, b.y + b.height / 2];
  })()`);
  assert.ok(r, `nothing matches ${selector}${text ? ` "${text}"` : ''}`);
  const g = geometry(windowId);
  return [Math.round(g.x + r[0]), Math.round(g.y + r[1])];
}

async function click(selector, text) {
  const [x, y] = await centreOf(selector, text);
  run('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
  await sleep(150);
}

const visible = (selector) => page.eval(`!!document.querySelector(${JSON.stringify(selector)})`);
const dialog = (title) => `[role=dialog][aria-label=${JSON.stringify(title)}]`;
const text = (selector) => page.eval(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? null`);

// Waits for the screen to settle (dialogs fade in over 300 ms), then captures the window.
async function shot(name, settle = 700) {
  await sleep(settle);
  const file = path.join(out, `${name}.png`);
  run('import', ['-window', String(windowId), file]);
  console.log(`  ${path.relative(root, file)}`);
}

async function progressPercent() {
  return page.eval(`(() => { const f = document.querySelector('[data-testid=ota-progress] .fill');
    return f ? parseFloat(f.style.width) : null; })()`);
}

async function screens(theme, front) {
  console.log(`${theme}:`);
  // The theme as the settings view stores it; the marks as an earlier run would have left them.
  await page.eval(`(localStorage.setItem('tovra-theme', ${JSON.stringify(theme)}),
    localStorage.setItem('tovra.readAnnouncementIds', '[1]'), localStorage.removeItem('tovra.mutedAnnouncementIds'), true)`);
  const config = await page.ok('get_config');
  await page.ok('save_client_config', { config: { ...config, theme } });
  await page.reload();
  assert.equal(await page.eval('document.documentElement.dataset.theme'), theme);

  // The pop-up announcement at start: dismissing it for this run is all the reload undoes.
  await waitFor('the pop-up', () => visible(dialog('TOVRA 0.2.0 已发布')), 20000);
  await waitFor('the "New" button', () => visible('.titlebar .new-btn'));
  const popupText = await text(dialog('TOVRA 0.2.0 已发布'));
  for (const t of ['隧道拖动排序', '不再提醒', '下次启动再提醒', '知道了，不再弹出']) assert.ok(popupText.includes(t), `pop-up lacks ${t}`);
  await shot(`${theme}-1-popup`);
  await click(`${dialog('TOVRA 0.2.0 已发布')} button`, '知道了，不再弹出');
  await waitFor('the pop-up gone', async () => !(await visible('[role=dialog]')));

  // The bell's dot and the "New" button, then the panel: 3 and 2 unread, 1 read, 4 hidden.
  assert.ok(await visible('.titlebar .bell.active .bell-dot'), 'the bell has no dot');
  await shot(`${theme}-2-bell-and-new`);
  await click('[data-bell]');
  await waitFor('the message panel', () => visible('[data-message-panel]'));
  const entries = await page.eval(`[...document.querySelectorAll('[data-message-panel] [data-announcement]')]
    .map((e) => [Number(e.dataset.announcement), !!e.querySelector('.dot')])`);
  assert.deepEqual(entries, [[3, true], [2, true], [1, false]]);
  await shot(`${theme}-3-message-panel`);
  await click('[data-bell]');
  await waitFor('the panel closed', async () => !(await visible('[data-message-panel]')));

  // "New" on the tunnels tab: the settings tab, then the update dialog.
  await click('.titlebar .new-btn');
  await waitFor('the update dialog', () => visible(dialog('更新软件')));
  assert.equal(await page.eval(`document.querySelector('[role=tab][aria-selected=true]').dataset.tab`), 'settings');
  await shot(`${theme}-4-update-dialog`);
  await click(`${dialog('更新软件')} button`, '取消');
  await waitFor('the update dialog closed', async () => !(await visible('[role=dialog]')));

  await page.eval(`(document.querySelector('[data-card=update]').scrollIntoView({ block: 'center' }), true)`);
  const card = await text('[data-card=update]');
  assert.ok(card.includes('有新版本 0.2.0'), card);
  await shot(`${theme}-5-update-card`, 400);

  // The installation: the card's "立即更新", then the dialog's. The download crawls.
  const started = front.downloads.length;
  await click('[data-card=update] button', '立即更新');
  await waitFor('the update dialog', () => visible(dialog('更新软件')));
  await sleep(400);
  await click(`${dialog('更新软件')} button`, '立即更新');
  await waitFor('the download', () => front.downloads.length > started);
  await waitFor('a third of the download', async () => (await progressPercent()) >= 30, 15000);
  await page.eval(`(document.querySelector('[data-card=update]').scrollIntoView({ block: 'center' }), true)`);
  await shot(`${theme}-6-progress-card`, 200);

  // The dialog stays open over the progress, busy: only the download's cancel is usable.
  await waitFor('the busy update dialog', () => page.eval(`[...document.querySelectorAll('${dialog('更新软件')} button')]
    .every((b) => b.disabled === (b.textContent.trim() !== '取消下载'))`));
  await waitFor('more than half of the download', async () => (await progressPercent()) >= 50, 15000);
  await shot(`${theme}-7-progress-dialog`, 300);

  // The cut: a toast with the reason, the progress gone, the dialog closed.
  await waitFor('the failure toast', async () => (await text('[data-testid=toast]'))?.includes('下载中断'), 30000);
  assert.equal(await visible('[data-testid=ota-progress]'), false);
  await waitFor('the update dialog closed', async () => !(await visible('[role=dialog]')));
  await shot(`${theme}-8-download-failed`, 300);
}

async function main() {
  for (const f of [path.join(bin, 'tovra'), path.join(bin, 'tovra-demo-platform')]) {
    assert.ok(fs.existsSync(f), `${f} is not built`);
  }
  if (!fs.existsSync(path.join(here, 'node_modules', 'chrome-remote-interface'))) {
    throw new Error('run `npm ci` in tests/shell first');
  }
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tovra-shots.'));
  try {
    await startDesktop(work);
    const platform = await startPlatform(work);
    const front = await startFront(platform.api);
    const devtools = await freePort();
    const { app, updateFolder } = launchApp(work, devtools, platform, front.port);
    windowId = await waitFor('the main window', () => {
      const id = mainWindowId();
      return id && geometry(id).mapped ? id : null;
    }, 60000, 250);
    page = await Page.attach(devtools);
    for (const theme of ['light', 'dark']) await screens(theme, front);
    assert.equal(app.exitCode, null, 'the app must still run after the broken downloads');
    // Nothing was verified or handed over: no script, and the partial installer was not run.
    const left = fs.existsSync(updateFolder) ? fs.readdirSync(updateFolder) : [];
    assert.ok(!left.some((f) => f.startsWith('tovra-ota-') || f === 'ota.log'), `hand-over files: ${left}`);
  } finally {
    await page?.client.close().catch(() => {});
    for (const s of servers) s.close();
    for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await sleep(500);
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
