// The README's first command as a newcomer runs it: `bash scripts/run.sh` with no display, so it
// starts its own under xvfb-run, builds what is missing, starts the demo platform with the real
// frps and opens the window. Through the window's DevTools the preset tunnel is pointed at a local
// service, given a leased port and switched on; bytes then travel through its public port.
// Everything the script started is stopped at the end. The demo's folders live in a temporary
// folder, so a developer's own build/demo is left alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { echoThrough, freePort, Page, portOpen, run, sleep, startEcho, waitFor } from './harness.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tovra-newcomer-'));
// A fresh build may come first: setup, configuring and compiling the app.
const startTimeout = Number(process.env.NEWCOMER_START_SECONDS ?? 1800) * 1000;

let script = null;
let output = '';
let page = null;
let echo = null;
let platform = null;

// Every process still in the script's process group.
function groupMembers() {
  try {
    return run('pgrep', ['-g', String(script.pid)]).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

before(async () => {
  const runtime = path.join(work, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const devtools = await freePort();
  const env = {
    ...process.env,
    TOVRA_DEMO_DIR: path.join(work, 'demo'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    // The single-instance socket lives here, so another TOVRA on the machine cannot take over
    // this launch.
    XDG_RUNTIME_DIR: runtime,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Its own process group, so the end of the test reaches everything the script started.
  script = spawn('bash', ['scripts/run.sh'], { cwd: root, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  for (const stream of [script.stdout, script.stderr]) stream.on('data', (d) => { output += d; });
  script.exited = new Promise((resolve) => script.on('exit', (code, signal) => resolve({ code, signal })));
  script.exited.then(() => { script.ended = true; });

  // A wait that ends at once, with everything the script printed, when the script ends first.
  const whileRunning = async (what, fn, timeout, interval) => {
    let got;
    try {
      got = await waitFor(what, async () => script.ended || fn(), timeout, interval);
    } catch (e) {
      throw new Error(`${e.message}\nrun.sh said:\n${output}`);
    }
    if (script.ended) throw new Error(`run.sh ended before ${what}; it said:\n${output}`);
    return got;
  };

  const listening = /tovra-demo-platform listening on http:\/\/127\.0\.0\.1:(\d+) \(frps port (\d+)\)/;
  const m = await whileRunning('the demo platform', () => listening.exec(output), startTimeout, 500);
  platform = { api: Number(m[1]), frps: Number(m[2]) };
  await whileRunning('frps on its port', () => portOpen(platform.frps), 30000, 250);
  // The web view's DevTools answer once the window is up; a loaded machine takes a while.
  await whileRunning('the window\'s DevTools', () => portOpen(devtools), 180000, 500);
  page = await Page.attach(devtools);

  echo = await startEcho();
});

after(async () => {
  if (page) await page.client.close().catch(() => {});
  if (echo) echo.close();
  if (script && !script.ended) {
    try { process.kill(-script.pid, 'SIGTERM'); } catch { /* already gone */ }
    await Promise.race([script.exited, sleep(10000)]);
  }
  if (script) {
    const left = await waitFor('the script\'s processes to end', () => groupMembers().length === 0, 10000, 200)
      .catch(() => groupMembers());
    if (Array.isArray(left)) {
      try { process.kill(-script.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      assert.fail(`still running after SIGTERM: ${left.join(' ')}`);
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test('the window shows the demo platform\'s announcement', async () => {
  assert.match(await page.url(), /^http:\/\/127\.0\.0\.1:\d+\/$/);
  await waitFor('the welcome announcement', () => page.eval(`document.body.innerText.includes('欢迎使用 TOVRA')`), 30000);
  // Where run.sh's usual ports were taken, it said which ones it used.
  if (platform.api !== 18620) assert.match(output, new RegExp(`port 18620 is taken; the demo platform uses ${platform.api}`));
  if (platform.frps !== 7000) assert.match(output, new RegExp(`port 7000 is taken; frps uses ${platform.frps}`));
  const config = await page.ok('get_config');
  assert.equal(config.apiBase, `http://127.0.0.1:${platform.api}`);
  assert.equal(config.serverPort, platform.frps);
});

test('the preset tunnel gets a leased port, switches on, runs and carries bytes', { timeout: 180000 }, async () => {
  let config = await page.ok('get_config');
  assert.equal(config.proxies.length, 1, 'one preset tunnel on a first run');
  const name = config.proxies[0].name;
  Object.assign(config.proxies[0], { localIp: '127.0.0.1', localPort: echo.address().port });
  await page.ok('save_client_config', { config });
  [config] = await page.ok('allocate_remote_port', { config, proxyIndex: 0 });
  const publicPort = config.proxies[0].remotePort;
  assert.ok(publicPort > 0, JSON.stringify(config.proxies[0]));
  // The page reads the saved configuration afresh, as after a restart of the window.
  await page.reload();

  const row = `[...document.querySelectorAll('li[data-row]')].find((r) => r.querySelector('.name')?.textContent.trim() === ${JSON.stringify(name)})`;
  await waitFor('the preset tunnel\'s row', () => page.eval(`!!${row}`), 15000);
  assert.equal(await page.eval(`${row}.querySelector('[role=switch]').getAttribute('aria-checked')`), 'false');
  await page.eval(`(${row}.querySelector('[role=switch]').click(), true)`);
  await waitFor('the tunnel listed as running', () => page.eval(`${row}?.dataset.state === 'running'`), 90000, 250);

  const echoed = await waitFor('an echo through the public port', () => echoThrough(publicPort, 'newcomer-echo'), 30000, 250);
  assert.equal(echoed, 'newcomer-echo');
});
