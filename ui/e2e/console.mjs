// Browser end-to-end through a loopback console: the built page served by the core itself, in
// Debian's Chromium, with no test binding in the page. The core is `tovra-cli --run --console`
// (default) or, with TOVRA_E2E_TARGET=exe, tovra.exe under Wine (its window address comes through
// TOVRA_OPEN_WITH). The demo platform runs the real frps; the core runs the real frpc.
//   TOVRA_BIN_DIR          folder with tovra-cli and tovra-demo-platform (default <repo>/build/bin)
//   TOVRA_WINDOWS_BIN_DIR  with TOVRA_E2E_TARGET=exe: tovra.exe, record-url.exe and frpc.exe
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { chromiumPath, launchBrowser, repoDir } from './harness.mjs';
import { binDir, buildPage, demoData, eventually, freePort, frpBin, httpGet, newRun, portOpen, requirePrograms, startWorld } from './world.mjs';

const target = process.env.TOVRA_E2E_TARGET === 'exe' ? 'exe' : 'service';
const winBin = process.env.TOVRA_WINDOWS_BIN_DIR || join(repoDir, 'build', 'windows', 'bin');
requirePrograms('e2e console', [join(binDir, 'tovra-demo-platform'), join(frpBin, 'frps'),
  ...(target === 'exe' ? [join(winBin, 'tovra.exe'), join(winBin, 'record-url.exe'), join(winBin, 'frpc.exe')]
    : [join(binDir, 'tovra-cli'), join(frpBin, 'frpc')])]);
buildPage('e2e console');

/** One POST to the console with these headers; resolves {status, text}. */
function post(url, path, headers, body) {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, method: 'POST', timeout: 60000,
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

/** One command through the console in the page's session, as the page sends it. */
let session = '';
async function invoke(url, cmd, args = {}) {
  const { status, text } = await post(url, '/api/invoke', { 'X-Tovra-Session': session }, JSON.stringify({ cmd, args }));
  if (status !== 200) throw new Error(`${cmd}: HTTP ${status}`);
  return JSON.parse(text);
}

const run = newRun('tovra-e2e-console-');
const { tmp, cleanups, diagnostics, step } = run;
const pageText = `hello through the console ${process.pid}`;
// Another program's port on this machine, and an announcement whose image points at it: nothing
// of the window may ever reach it.
const heard = [];
const elsewhere = createServer((req, res) => {
  heard.push(`${req.method} ${req.url} ${JSON.stringify(req.headers)}`);
  res.end('');
});
await new Promise((r) => elsewhere.listen(0, '127.0.0.1', r));
cleanups.push(() => new Promise((r) => elsewhere.close(r)));
const elsewhereUrl = `http://127.0.0.1:${elsewhere.address().port}`;
const platformData = JSON.parse(readFileSync(demoData, 'utf8'));
// The pop-up announcement, shown as the window opens, carries it.
platformData.announcements[0].content += `\n\n![pixel](${elsewhereUrl}/pixel.png)`;
writeFileSync(join(tmp, 'platform.json'), JSON.stringify(platformData));
const { webPort, platformPort, frpsPort } = await startWorld(run, pageText, { data: join(tmp, 'platform.json') });

// ---- the core and its console ----------------------------------------------------------------
const dataHome = join(tmp, 'data');
mkdirSync(dataHome, { recursive: true });
const configFile = join(dataHome, 'com.molvek.tovra', 'client-config.json');
const savedConfig = () => JSON.parse(readFileSync(configFile, 'utf8'));
let core;
let windowUrl;
// Each console address the service writes (a reload writes a fresh one), in order.
const addresses = [];
let addressed = () => {};
if (target === 'service') {
  core = spawn(join(binDir, 'tovra-cli'), ['--run', '--console', '127.0.0.1:0'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: tmp }, stdio: ['ignore', 'ignore', 'pipe'] });
  windowUrl = await new Promise((resolve, reject) => {
    createInterface({ input: core.stderr }).on('line', (l) => {
      diagnostics.push('[core] ' + l);
      const m = l.match(/^console: (http:\/\/127\.0\.0\.1:\d+\/#ticket=[0-9a-f]+)$/);
      if (m) {
        addresses.push(m[1]);
        addressed();
        resolve(m[1]);
      }
    });
    core.on('exit', (code) => reject(new Error(`tovra-cli ended with ${code}`)));
  });
} else {
  const urlFile = join(tmp, 'urls.txt');
  const winePath = (p) => 'Z:' + p.replaceAll('/', '\\');
  core = spawn(join(repoDir, 'cmake', 'wine-run.sh'), [join(winBin, 'tovra.exe')], {
    env: { ...process.env, TOVRA_DATA_HOME: winePath(dataHome), TOVRA_OPEN_WITH: winePath(join(winBin, 'record-url.exe')),
      TOVRA_URL_FILE: winePath(urlFile) }, stdio: ['ignore', 'ignore', 'pipe'] });
  core.stderr.on('data', (d) => diagnostics.push('[core] ' + d));
  windowUrl = await eventually(() => {
    const m = readFileSync(urlFile, 'utf8').match(/^(http:\/\/127\.0\.0\.1:\d+\/#ticket=[0-9a-f]+)$/m);
    assert.ok(m, 'no window address yet');
    return m[1];
  }, 'tovra.exe opens its window', 120000);
}
cleanups.push(() => core.kill('SIGKILL'));

// ---- the window ---------------------------------------------------------------------------------
const browser = await launchBrowser();
cleanups.push(() => browser.close());
const context = await browser.newContext({ viewport: { width: 980, height: 740 }, locale: 'zh-CN' });
const page = await context.newPage();
page.on('pageerror', (e) => diagnostics.push('[page] ' + e.message));
page.on('console', (m) => m.type() === 'error' && diagnostics.push('[console] ' + m.text()));
const ticket = new URL(windowUrl).hash.replace('#ticket=', '');

const toast = () => page.getByTestId('toast');
const expectToast = (text) => eventually(async () => assert.equal((await toast().textContent({ timeout: 500 })).replace('✓', '').trim(), text), `toast "${text}"`);
const engineStatus = () => page.locator('main.column').getAttribute('data-engine-status');
const row = (name) => page.locator('li[data-row]', { has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });
let remotePort = 0;

try {
  await step('the window address opens the page; its ticket is spent, no cookie is set', async () => {
    await page.goto(windowUrl);
    await page.getByRole('tab', { name: '隧道' }).waitFor();
    assert.equal(page.url(), new URL('/', windowUrl).href);
    // The browser frames the window: the page draws no caption buttons of its own.
    assert.equal(await page.getByTestId('window-controls').count(), 0);
    assert.deepEqual(await context.cookies(), []);
    session = await page.evaluate(() => sessionStorage.getItem('tovra.consoleSession'));
    assert.match(session, /^[0-9a-f]{32,}$/);
    // What a history or a command line kept of the address opens nothing any more.
    const again = await post(windowUrl, '/api/session', { Origin: new URL(windowUrl).origin }, JSON.stringify({ ticket }));
    assert.equal(again.status, 403);
  });

  await step('the page talks to this test\'s platform (seeded in its session), reloaded', async () => {
    const factory = await invoke(windowUrl, 'get_config');
    assert.ok(factory.ok, `get_config: ${factory.err}`);
    const seeded = await invoke(windowUrl, 'save_client_config', {
      // The checks read the Chinese texts (a Windows host under Wine would otherwise follow its locale).
      config: { ...factory.ok, language: 'zh-CN', apiBase: `http://127.0.0.1:${platformPort}`, serverAddr: '127.0.0.1', serverPort: frpsPort, webPort: await freePort() },
    });
    assert.equal(seeded.err, undefined, `seeding: ${seeded.err}`);
    // A reload keeps the tab's session.
    await page.reload();
    await page.getByRole('tab', { name: '隧道' }).waitFor();
  });

  await step('the page comes gzipped, and every file reads as built once unpacked', async () => {
    // The folder the core serves: beside its program when there is one, else the page just built.
    const beside = target === 'exe' ? join(winBin, 'ui') : join(binDir, 'ui');
    const served = existsSync(join(beside, 'index.html')) ? beside : join(repoDir, 'ui', 'dist');
    const files = readdirSync(join(served, 'assets')).filter((f) => /\.(js|css)$/.test(f));
    const got = await page.evaluate(async (names) => {
      const out = {};
      for (const n of names) {
        const r = await fetch(`/assets/${n}`);
        out[n] = { text: await r.text(), encoding: r.headers.get('content-encoding'), vary: r.headers.get('vary') };
      }
      return out;
    }, files);
    for (const f of files) {
      const built = readFileSync(join(served, 'assets', f), 'utf8');
      assert.equal(got[f].text, built, `${f} as served`);
      if (existsSync(join(served, 'assets', f + '.gz'))) {
        assert.equal(got[f].encoding, 'gzip', `${f} sent compressed`);
        assert.equal(got[f].vary, 'Accept-Encoding', `${f} varies by encoding`);
      }
    }
  });

  await step("the platform's pop-up announcement is dismissed", async () => {
    const ok = page.getByRole('button', { name: '知道了' });
    diagnostics.push(`[test] announcement images in the page: ${await page.locator('img[src*="pixel.png"]').count()}`);
    if (await ok.waitFor({ timeout: 8000 }).then(() => true, () => false)) await ok.click();
  });

  await step('nothing of the window reaches another port of this machine', async () => {
    await page.evaluate(async (url) => {
      const img = document.createElement('img');
      img.src = `${url}/injected.png`;
      document.body.append(img);
      await fetch(`${url}/fetched`, { headers: { 'X-Tovra-Session': sessionStorage.getItem('tovra.consoleSession') } }).catch(() => {});
      navigator.sendBeacon?.(`${url}/beacon`, 'x');
    }, elsewhereUrl);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(heard, []);
  });

  await step('create a tunnel and lease its port from the platform', async () => {
    await page.getByRole('button', { name: '新建隧道' }).click();
    const sheet = page.getByTestId('create-sheet');
    await sheet.locator('[data-field="name"]').fill('web');
    await sheet.locator('[data-field="localPort"]').fill(String(webPort));
    await sheet.locator('[data-field="localPort"]').press('Escape');
    await sheet.getByRole('button', { name: '确定' }).click();
    const text = await eventually(async () => {
      const t = (await toast().textContent({ timeout: 500 })).replace('✓', '').trim();
      assert.match(t, /^隧道已创建，端口 \d+$/);
      return t;
    }, 'creation toast', 30000);
    remotePort = Number(text.match(/\d+$/)[0]);
    assert.equal(savedConfig().proxies.find((p) => p.name === 'web').remotePort, remotePort);
  });

  await step('switch it on: frpc connects to frps and the state arrives as events', async () => {
    await row('web').getByRole('switch').click();
    await expectToast('已开启 web');
    await eventually(async () => assert.equal(await engineStatus(), 'connected'), 'engine connected', 60000);
  });

  await step('bytes pass through the public port', async () => {
    const res = await eventually(() => httpGet(remotePort), 'page through the tunnel', 30000);
    assert.equal(res.body, pageText);
  });

  await step('the log lines stream into 日志', async () => {
    await page.getByRole('tab', { name: '日志' }).click();
    await eventually(async () => assert.match(await page.getByTestId('log-area').textContent(), /start proxy success/), 'log lines');
    await page.getByRole('tab', { name: '隧道' }).click();
  });

  await step('a second page on the same core sees what the first changes within a second, without a reload', async () => {
    // A ticket opens one page: the second window gets a fresh one, as a host asks for it.
    const minted = await post(windowUrl, '/api/ticket', { 'X-Tovra-Session': session }, '{}');
    assert.equal(minted.status, 200, `a fresh ticket: ${minted.text}`);
    const other = await context.newPage();
    await other.goto(new URL(`/#ticket=${JSON.parse(minted.text).ticket}`, windowUrl).href);
    const otherSwitch = other.locator('li[data-row]', { has: other.locator('.name', { hasText: /^web$/ }) }).getByRole('switch');
    await otherSwitch.waitFor();
    await eventually(async () => assert.equal(await otherSwitch.getAttribute('aria-checked'), 'true'), 'the running tunnel shown on');
    // An edit saved in the first page: its remark reaches the other one as the core announces it.
    // The row's editor (open since the tunnel was created, else opened here).
    if (!(await row('web').locator('.editor').count())) await row('web').getByTestId('row-open').click();
    await row('web').locator('[data-field="remark"]').fill('seen elsewhere');
    await row('web').getByRole('button', { name: '保存修改' }).click();
    const saved = Date.now();
    await other.locator('li[data-row]', { hasText: 'seen elsewhere' }).waitFor({ timeout: 1000 });
    diagnostics.push(`[e2e] the other page showed the edit after ${Date.now() - saved} ms`);
    await other.close();
  });

  await step('switch it off: frpc ends and the public port closes', async () => {
    await row('web').getByRole('switch').click();
    await expectToast('已关闭 web');
    await eventually(async () => assert.equal(await engineStatus(), 'stopped'), 'engine stopped');
    await eventually(async () => assert.equal(await portOpen(remotePort), false), 'public port closed');
  });

  if (target === 'exe') {
    await step('asked to end, tovra.exe ends with 0 and its console with it', async () => {
      const port = Number(new URL(windowUrl).port);
      const ended = new Promise((r) => core.on('exit', r));
      execFileSync(join(repoDir, 'cmake', 'wine-run.sh'), ['taskkill', '/im', 'tovra.exe'], { stdio: 'ignore' });
      assert.equal(await ended, 0);
      assert.equal(await portOpen(port), false);
    });
  }
  if (target === 'service') {
    await step("the browser's history holds no address that opens the console", async () => {
      const fresh = new Promise((r) => (addressed = r));
      core.kill('SIGHUP');
      await fresh;
      const url = addresses.at(-1);
      const profile = join(tmp, 'profile');
      const own = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
      const opened = own.pages()[0] ?? (await own.newPage());
      await opened.goto(url);
      await opened.getByRole('tab', { name: '隧道' }).waitFor();
      const held = await opened.evaluate(() => sessionStorage.getItem('tovra.consoleSession'));
      assert.ok(held);
      await own.close(); // the history is written out
      const files = (dir) => readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));
      const history = files(profile).filter((f) => /History/.test(f)).map((f) => readFileSync(f).toString('latin1')).join('\n');
      assert.ok(history.includes(`127.0.0.1:${new URL(url).port}`), 'the visit is in the history');
      assert.ok(!history.includes(held), 'no session in the history');
      const kept = [...new Set([...history.matchAll(/ticket=([0-9a-f]{16,})/g)].map((m) => m[1]))];
      for (const t of kept) {
        const { status } = await post(url, '/api/session', { Origin: new URL(url).origin }, JSON.stringify({ ticket: t }));
        // Spent (403), or not a ticket's shape at all (400) where the history's bytes ran on.
        assert.ok(status === 403 || status === 400, `a ticket kept in the history opens nothing (${status})`);
      }
    });

    await step('the service ends on its stop request and its console with it', async () => {
      const port = Number(new URL(windowUrl).port);
      core.kill('SIGTERM');
      const code = await new Promise((r) => core.on('exit', r));
      assert.equal(code, 0);
      assert.equal(await portOpen(port), false);
    });
  }
} catch {
  process.exitCode = 1;
} finally {
  await run.finish();
}
