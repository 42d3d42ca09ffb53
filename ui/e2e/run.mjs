// Browser end-to-end: the built front-end in Debian's Chromium, its bridge connected to a real
// tovra-cli, with the demo platform running the real frps and tovra-cli the real frpc (both from
// <repo>/build/frp/bin, built by scripts/install-frp.sh), all on loopback.
//   TOVRA_BIN_DIR   folder holding tovra-cli and tovra-demo-platform (default <repo>/build/bin)
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { attachHost, CliHost, launchBrowser, serveDist } from './harness.mjs';
import { axeFindings } from './axe.mjs';
import { binDir, buildPage, demoData, eventually, freePort, frpBin, httpGet, newRun, requirePrograms, startWorld } from './world.mjs';
import { language, systemLocale, tx, txPattern } from './words.mjs';

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

requirePrograms('e2e', [join(binDir, 'tovra-cli'), join(binDir, 'tovra-demo-platform'), join(frpBin, 'frpc'), join(frpBin, 'frps')]);
buildPage('e2e');

// ---- the world: a local web service, the platform, the core --------------------------------

const run = newRun('tovra-e2e-');
const { tmp, cleanups, diagnostics, step } = run;
const pageText = `hello from the tovra e2e service ${process.pid}`;
const { webPort, platformPort, frpsPort, platform } = await startWorld(run, pageText);

let lastStatus = null;
let page = null;
const pendingEvents = [];
// A launch of the app is a new core on the same data folder; the page is reloaded beside it.
function launchCli() {
  return new CliHost(join(binDir, 'tovra-cli'), {
    cwd: tmp,
    // The page follows the system's language until one is chosen: the core reads it from here.
    env: { ...process.env, XDG_DATA_HOME: join(tmp, 'data'), HOME: tmp, LANG: systemLocale, LC_ALL: '', LC_MESSAGES: '' },
    onEvent: (name, payload) => {
      if (name === 'frpc://status') lastStatus = payload;
      pendingEvents.push([name, payload]);
      flushEvents();
    },
    onStderr: (l) => diagnostics.push('[cli] ' + l),
  });
}
let cli = launchCli();
cleanups.push(() => cli.close());
let deliver = null;
// Answers and events reach the page through two separate channels (the exposed function's
// result and page.evaluate), which keep no order between them. In the app both travel one
// channel, and an event newer than an answer always arrives after it. So events that come in
// while a command is outstanding wait until its answer has reached the page; otherwise an
// engine snapshot answered by start_engine could land after a newer status event.
let outstanding = 0;
function flushEvents() {
  if (!deliver || outstanding > 0) return;
  while (pendingEvents.length) {
    const [n, p] = pendingEvents.shift();
    deliver(n, p).catch(() => {});
  }
}

// The user's first run talks to this test's platform instead of the built-in default port.
const factory = await cli.request('get_config');
assert.ok(factory.ok, `get_config failed: ${factory.err}`);
const seeded = await cli.request('save_client_config', {
  config: {
    ...factory.ok, apiBase: `http://127.0.0.1:${platformPort}`, serverAddr: '127.0.0.1', serverPort: frpsPort, webPort: await freePort(),
  },
});
assert.equal(seeded.err, undefined, `seeding the configuration failed: ${seeded.err}`);
const configFile = join(tmp, 'data', 'com.molvek.tovra', 'client-config.json');
const savedConfig = () => JSON.parse(readFileSync(configFile, 'utf8'));

// ---- the browser ---------------------------------------------------------------------------

const server = await serveDist();
cleanups.push(() => server.close());
const browser = await launchBrowser();
cleanups.push(() => browser.close());
const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, locale: language });
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
page = await context.newPage();
page.on('pageerror', (e) => diagnostics.push('[page] ' + e.message));
// The app's own page never trips its content security policy.
const policyReports = [];
page.on('console', (m) => {
  if (/Content Security Policy/i.test(m.text())) policyReports.push(m.text());
});
const host = await attachHost(page, async (name, args) => {
  outstanding += 1;
  try {
    return await cli.request(name, args);
  } finally {
    setTimeout(() => {
      outstanding -= 1;
      flushEvents();
    }, 50);
  }
}, { os: 'linux' });
deliver = host.emit;


// Every screen the run passes through is checked for accessibility in both themes; the last
// step lists whatever serious or critical finding turned up.
const a11yFindings = [];
const a11yScreens = [];
async function checkA11y(screen) {
  a11yScreens.push(screen);
  a11yFindings.push(...(await axeFindings(page, screen)));
}
const focusedInside = (sel) => page.evaluate((s) => !!document.querySelector(s)?.contains(document.activeElement), sel);

// Every control a person can reach that lies under a notice (or over one): none is allowed.
async function controlsUnderNotices() {
  return page.evaluate(() => {
    const notices = [...document.querySelectorAll('[data-testid="notice"]')].map((n) => n.getBoundingClientRect());
    const hit = [];
    for (const el of document.querySelectorAll('button, input, select, textarea, [role="switch"], [tabindex="0"]')) {
      if (el.closest('[data-testid="notice"]')) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
      for (const n of notices) {
        if (r.left < n.right && n.left < r.right && r.top < n.bottom && n.top < r.bottom) {
          hit.push(el.getAttribute('aria-label') || el.getAttribute('data-field') || el.textContent.trim().slice(0, 20));
        }
      }
    }
    return hit;
  });
}

const toast = () => page.getByTestId('toast');
const expectToast = (text) => eventually(async () => assert.equal(await toast().textContent({ timeout: 500 }).then((t) => t.replace('✓', '').trim()), text), `toast "${text}"`);
const engineStatus = () => page.locator('main.column').getAttribute('data-engine-status');
const row = (name) => page.locator('li[data-row]', { has: page.locator('.name', { hasText: new RegExp(`^${name}$`) }) });
let remotePort = 0;

async function fillCreateSheet(name, port) {
  await page.getByRole('button', { name: tx('tunnels.add') }).click();
  const sheet = page.getByTestId('create-sheet');
  await sheet.locator('[data-field="name"]').fill(name);
  await sheet.locator('[data-field="localPort"]').fill(String(port));
  await sheet.locator('[data-field="localPort"]').press('Escape');
  return sheet;
}

try {
  await step('open the app', async () => {
    await page.goto(server.url);
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    await eventually(async () => assert.equal(await page.locator('li[data-row]').count(), factory.ok.proxies.length), 'the stored tunnels are listed');
    // No language saved yet: the page speaks the system's, which the core read from its locale.
    assert.equal(await page.evaluate(() => document.documentElement.lang), language);
    assert.equal(savedConfig().language, undefined);
    flushEvents();
  });

  await step("the platform's pop-up announcement shows and is dismissed", async () => {
    // The bundled demo data carries one pop-up announcement; without it there is nothing to see.
    if (!existsSync(demoData)) return;
    const ok = page.getByRole('button', { name: tx('app.popupGotIt') });
    await ok.waitFor({ timeout: 15000 });
    await checkA11y('announcement pop-up');
    await ok.click();
    await ok.waitFor({ state: 'detached', timeout: 5000 });
  });

  await step('create a tunnel to a local web server and see its port', async () => {
    await checkA11y('tunnels, none yet');
    const sheet = await fillCreateSheet('web', webPort);
    await checkA11y('create sheet');
    await sheet.getByRole('button', { name: tx('fields.pickProcess') }).click();
    const picker = page.getByTestId('process-picker');
    await picker.locator('.group, .state').first().waitFor();
    await checkA11y('process picker');
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    await sheet.getByRole('button', { name: tx('tunnels.confirm') }).click();
    const text = await eventually(async () => {
      const t = (await toast().textContent({ timeout: 500 })).replace('✓', '').trim();
      assert.match(t, txPattern('store.created', { port: '\\d+' }));
      return t;
    }, 'creation toast');
    remotePort = Number(text.match(/\d+$/)[0]);
    assert.ok(remotePort > 0);
    await eventually(async () => assert.equal(await sheet.count(), 0), 'the sheet closes');
    const route = (await row('web').locator('.route').textContent()).replace(/\s+/g, ' ').trim();
    assert.equal(route, `127.0.0.1:${remotePort} → 127.0.0.1:${webPort}`);
    assert.equal((await page.getByTestId('server-in-use').textContent()).trim(), tx('tunnels.server', { server: `127.0.0.1:${frpsPort}` }));
    const stored = savedConfig().proxies.find((p) => p.name === 'web');
    assert.equal(stored.remotePort, remotePort);
    assert.equal(stored.enabled, false);
  });

  await step('switch it on and see it connected', async () => {
    await row('web').getByRole('switch').click();
    await expectToast(tx('store.switchedOn', { name: 'web' }));
    await eventually(async () => assert.equal(await engineStatus(), 'connected'), 'engine connected', 20000);
    assert.equal(lastStatus?.status, 'connected');
    assert.equal(await row('web').getByRole('switch').getAttribute('aria-checked'), 'true');
  });

  await step('the log lines show in 日志', async () => {
    await page.getByRole('tab', { name: tx('app.tabs.logs') }).click();
    const area = page.getByTestId('log-area');
    await eventually(async () => assert.match(await area.textContent(), /start proxy success/), 'log shows the proxy start');
    await checkA11y('log console');
    // The log stays scrolled to its end.
    const { top, max } = await area.evaluate((el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
    assert.ok(Math.abs(top - max) <= 1, `log scrolled to ${top} of ${max}`);
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
  });

  await step('log console: copy keeps line breaks, 全选 takes every line, search counts, pause holds', async () => {
    await page.getByRole('tab', { name: tx('app.tabs.logs') }).click();
    const area = page.getByTestId('log-area');
    const drawn = () => area.locator('.line').allTextContents();
    // The list draws its rows once the shown tab has its size, in the frame after the click.
    await eventually(async () => assert.ok((await area.locator('.line').count()) >= 3), 'lines drawn');
    // Three drawn lines selected as a reader would, then Ctrl+C.
    const picked = await area.evaluate((el) => {
      const lines = [...el.querySelectorAll('.line')].slice(0, 3);
      const range = document.createRange();
      range.setStart(lines[0], 0);
      range.setEnd(lines[2], lines[2].childNodes.length);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      el.focus();
      return lines.map((l) => l.textContent);
    });
    await page.keyboard.press('Control+c');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), picked.join('\n'));

    // 全选 then 复制 from the context menu: all the lines, not only the drawn ones.
    await area.click({ button: 'right' });
    await page.getByRole('menuitem', { name: tx('app.selectAll') }).click();
    await area.click({ button: 'right' });
    await page.getByRole('menuitem', { name: tx('app.copy') }).click();
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    assert.ok(copied.length >= (await drawn()).length, `copied ${copied.length} lines`);
    assert.ok(copied.some((l) => /start proxy success/.test(l)));
    await page.keyboard.press('Escape');

    await page.locator('[data-field="log-search"]').fill('proxy');
    await eventually(async () => assert.match(await page.getByTestId('log-matches').textContent(), txPattern('logs.matches', { n: '\\d+' })), 'matches counted');
    assert.ok((await area.locator('mark').count()) > 0, 'matches highlighted');
    await checkA11y('log console searched');
    await page.locator('[data-field="log-search"]').fill('');

    const pause = page.getByTestId('log-pause');
    await pause.click();
    assert.equal(await pause.getAttribute('aria-pressed'), 'true');
    await page.getByTestId('log-paused').waitFor();
    await pause.click();
    await page.getByTestId('log-paused').waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
  });

  await step('copy the public address', async () => {
    await row('web').getByRole('button', { name: tx('tunnels.copyAddress') }).click();
    await expectToast(tx('store.copiedAddress', { address: `127.0.0.1:${remotePort}` }));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `127.0.0.1:${remotePort}`);
  });

  await step('share the public address: a panel with the address and its QR code, keyboard only', async () => {
    const share = row('web').getByRole('button', { name: tx('tunnels.shareOf', { name: 'web' }) });
    await share.focus();
    await page.keyboard.press('Enter');
    const panel = page.getByTestId('share-panel');
    await panel.getByTestId('share-qr').waitFor();
    assert.equal(await panel.getByTestId('share-address').textContent(), `127.0.0.1:${remotePort}`);
    assert.ok(await focusedInside('[data-testid=share-panel]'), 'focus moves into the panel');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await focusedInside('[data-testid=share-panel]'), 'Tab stays in the panel');
    }
    // Not a web service (a tcp tunnel to a plain port): no browser button.
    assert.equal(await panel.getByTestId('share-open').count(), 0);
    await checkA11y('share panel');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    // The focus trap gives focus back a moment after the panel has gone.
    await page
      .waitForFunction((name) => document.activeElement?.getAttribute('aria-label') === name, tx('tunnels.shareOf', { name: 'web' }), { timeout: 3000 })
      .catch(() => {});
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), tx('tunnels.shareOf', { name: 'web' }), 'focus returns to the row');
  });

  await step('fetch the page through the public port', async () => {
    const res = await eventually(() => httpGet(remotePort), 'page through the tunnel');
    assert.equal(res.status, 200);
    assert.equal(res.body, pageText);
  });

  await step('an unsaved edit is discarded when the editor closes (Escape), Enter saves one', async () => {
    if ((await row('web').locator('.editor').count()) === 0) await row('web').locator('.row-main').click();
    const remark = row('web').locator('[data-field="remark"]');
    await remark.fill('没有保存的备注');
    await row('web').getByRole('button', { name: tx('tunnels.save') }).waitFor();
    await remark.press('Escape');
    await eventually(async () => assert.equal(await row('web').locator('.editor').count(), 0), 'Escape closes the editor');
    assert.equal(await row('web').locator('.remark').count(), 0, 'the row shows no unsaved remark');
    await row('web').locator('.row-main').click();
    assert.equal(await row('web').locator('[data-field="remark"]').inputValue(), '');
    assert.equal(await row('web').getByRole('button', { name: tx('tunnels.save') }).count(), 0);
    assert.equal(savedConfig().proxies.find((p) => p.name === 'web').remark, '');
    // Enter in the editor saves it.
    await row('web').locator('[data-field="remark"]').fill('本机测试站点');
    await row('web').locator('[data-field="remark"]').press('Enter');
    await eventually(async () => assert.equal(savedConfig().proxies.find((p) => p.name === 'web').remark, '本机测试站点'), 'Enter saves the edit');
    await eventually(async () => assert.equal(await row('web').locator('.remark').textContent(), '本机测试站点'), 'the row shows the saved remark');
    await row('web').locator('.row-main').click();
  });

  let busyPort = 0;
  await step('Escape closes the create sheet and Enter submits it', async () => {
    await page.getByRole('button', { name: tx('tunnels.add') }).click();
    const sheet = page.getByTestId('create-sheet');
    await sheet.locator('[data-field="name"]').waitFor();
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await sheet.count(), 0), 'Escape closes the sheet');
    await fillCreateSheet('busy', webPort);
    await page.getByTestId('create-sheet').locator('[data-field="name"]').press('Enter');
    const text = await eventually(async () => {
      const t = (await toast().textContent({ timeout: 500 })).replace('✓', '').trim();
      assert.match(t, txPattern('store.created', { port: '\\d+' }));
      return t;
    }, 'creation toast after Enter');
    busyPort = Number(text.match(/\d+$/)[0]);
    await eventually(async () => assert.equal(await page.getByTestId('create-sheet').count(), 0), 'the sheet closes');
    assert.notEqual(busyPort, remotePort);
    await page.keyboard.press('Escape');
    await eventually(async () => assert.equal(await row('busy').locator('.editor').count(), 0), 'Escape closes the new editor');
  });

  await step('a tunnel whose public port is taken fails beside the running one', async () => {
    // Something else holds the leased port on the server's address, so frps cannot open it.
    const blocker = createServer();
    await new Promise((r, j) => blocker.once('error', j).listen(busyPort, '127.0.0.1', r));
    try {
      await row('busy').getByRole('switch').click();
      const notice = page.getByTestId('notice').filter({ hasText: tx('store.notStarted', { name: 'busy', reason: '' }).replace(/[：:]\s*$/, '') });
      await notice.waitFor({ timeout: 20000 });
      assert.equal(await row('busy').getAttribute('data-state'), 'failed');
      assert.equal((await row('busy').getByTestId('row-state').textContent()).trim(), tx('row.startFailed'));
      assert.match(await row('busy').getByTestId('row-reason').textContent(), new RegExp(escaped(tx('errors.cause.port-taken.title'))));
      await eventually(async () => assert.equal(await row('web').getAttribute('data-state'), 'running'), 'web keeps running');
      const summary = page.getByTestId('tunnel-summary');
      // The summary comes with the engine's status, which may follow the tunnel's report.
      await eventually(async () => assert.equal(await summary.getAttribute('data-overall'), 'partial'), 'the summary says partial');
      assert.equal((await summary.locator('.sum-text').textContent()).trim(), tx('summary.count', { running: 1, wanted: 2 }));
      assert.equal((await eventually(() => httpGet(remotePort), 'page beside the failure')).body, pageText);
      assert.deepEqual(await controlsUnderNotices(), [], 'the notice covers no control');
      // The error stays while its cause lasts, and goes by itself once the tunnel runs: frpc
      // tries a refused tunnel again on its own once the port is free.
      await page.waitForTimeout(3000);
      assert.equal(await notice.count(), 1);
      await new Promise((r) => blocker.close(r));
      await eventually(async () => assert.equal(await row('busy').getAttribute('data-state'), 'running'), 'busy runs once its port is free', 60000);
      await eventually(async () => assert.equal(await notice.count(), 0), 'the stale notice closes itself');
      await row('busy').getByRole('switch').click();
      await expectToast(tx('store.switchedOff', { name: 'busy' }));
      await eventually(async () => assert.equal(await row('busy').getAttribute('data-state'), 'off'), 'busy is off');
      assert.equal(await row('web').getAttribute('data-state'), 'running');
      // The switches saved the whole list; the edit discarded earlier is not in it.
      assert.equal(savedConfig().proxies.find((p) => p.name === 'web').remark, '本机测试站点');
    } finally {
      await new Promise((r) => blocker.close(r));
    }
  });

  await step('frps lost and back: the rows say so and recover without a click', async () => {
    await eventually(async () => assert.equal(await engineStatus(), 'connected'), 'connected before the loss', 20000);
    platform.kill('SIGUSR1');
    await eventually(async () => assert.notEqual(await row('web').getAttribute('data-state'), 'running'), 'web is no longer running', 30000);
    assert.notEqual(await page.getByTestId('tunnel-summary').getAttribute('data-overall'), 'running');
    assert.ok(await row('web').getByTestId('row-reason').count(), 'the row says why');
    assert.equal(await row('web').getByRole('switch').getAttribute('aria-checked'), 'true');
    platform.kill('SIGUSR2');
    await eventually(async () => assert.equal(await row('web').getAttribute('data-state'), 'running'), 'web runs again', 90000);
    assert.equal(await engineStatus(), 'connected');
    assert.equal(await page.getByTestId('tunnel-summary').getAttribute('data-overall'), 'running');
    assert.equal((await eventually(() => httpGet(remotePort), 'page after frps came back', 30000)).body, pageText);
  });

  await step('keyboard: rows open with Enter, sheets hold the focus and give it back, Enter never deletes', async () => {
    const opener = row('web').getByTestId('row-open');
    await opener.focus();
    await page.keyboard.press('Enter');
    await row('web').locator('.editor').waitFor();
    assert.equal(await opener.getAttribute('aria-expanded'), 'true');
    await checkA11y('tunnel editor');

    // Delete asks; Enter there (the focus starts on 取消) does not delete.
    await row('web').getByRole('button', { name: tx('tunnels.delete'), exact: true }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: tx('tunnels.deleteTitle') });
    await dialog.waitFor();
    await checkA11y('delete question');
    await eventually(async () => assert.ok(await focusedInside(`[role="dialog"][aria-label="${tx('tunnels.deleteTitle')}"]`)), 'focus in the dialog');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await focusedInside(`[role="dialog"][aria-label="${tx('tunnels.deleteTitle')}"]`), `Tab ${i + 1} stays in the dialog`);
    }
    await page.locator(`[role="dialog"][aria-label="${tx('tunnels.deleteTitle')}"] .dialog-message`).click();
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    assert.equal(await dialog.count(), 1, 'Enter from the text does not confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await row('web').count(), 1);
    await opener.focus();
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await row('web').locator('.editor').count(), 0), 'Enter closes the editor');

    // The create sheet: Tab never reaches the switches behind it; closing gives the focus back.
    const add = page.getByRole('button', { name: tx('tunnels.add') });
    await add.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('create-sheet').locator('[data-field="name"]').waitFor();
    await eventually(async () => assert.ok(await focusedInside('[data-testid="create-sheet"]')), 'focus in the sheet');
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await focusedInside('[data-testid="create-sheet"] [role="dialog"]'), `Tab ${i + 1} stays in the sheet`);
    }
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.getByTestId('create-sheet').waitFor({ state: 'detached', timeout: 5000 });
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), tx('tunnels.add')), 'focus back on +');
  });

  await step('Escape closes the delete dialog', async () => {
    await row('web').locator('.row-main').click();
    await row('web').getByRole('button', { name: tx('tunnels.delete'), exact: true }).click();
    const dialog = page.getByRole('dialog', { name: tx('tunnels.deleteTitle') });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await row('web').count(), 1);
    await row('web').locator('.row-main').click();
  });

  await step('switch it off', async () => {
    await row('web').getByRole('switch').click();
    await expectToast(tx('store.switchedOff', { name: 'web' }));
    await eventually(async () => assert.equal(await engineStatus(), 'stopped'), 'engine stopped');
    assert.equal(savedConfig().proxies.find((p) => p.name === 'web').enabled, false);
  });

  await step('delete it', async () => {
    // A new tunnel's editor is already open after creation; open it only if it is not.
    if ((await row('web').locator('.editor').count()) === 0) await row('web').locator('.row-main').click();
    await row('web').getByRole('button', { name: tx('tunnels.delete'), exact: true }).click();
    const dialog = page.getByRole('dialog', { name: tx('tunnels.deleteTitle') });
    await assert.doesNotReject(dialog.waitFor());
    assert.equal(await dialog.locator('.dialog-message').textContent(), tx('tunnels.deleteMessage', { name: 'web' }));
    await dialog.getByRole('button', { name: tx('tunnels.delete'), exact: true }).click();
    await expectToast(tx('store.deleted'));
    await eventually(async () => assert.equal(await row('web').count(), 0), 'row removed');
    assert.equal(savedConfig().proxies.some((p) => p.name === 'web'), false);
  });

  await step('a failed allocation keeps the create sheet open', async () => {
    await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
    const apiBase = page.locator('[data-field="apiBase"]');
    const working = await apiBase.inputValue();
    const closed = await freePort();
    // Settings reach the tunnels only once saved.
    await apiBase.fill(`http://127.0.0.1:${closed}`);
    await page.getByRole('button', { name: tx('settings.save') }).first().click();
    await expectToast(tx('settings.saved'));
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
    const count = await page.locator('li[data-row]').count();
    const sheet = await fillCreateSheet('cam', 554);
    await sheet.getByRole('button', { name: tx('tunnels.confirm') }).click();
    // The error stays as a message that says the platform cannot be reached.
    const notice = page.getByTestId('notice').filter({ hasText: '请求端口分配失败' });
    await notice.waitFor({ timeout: 20000 });
    await checkA11y('create sheet with an error notice');
    assert.deepEqual(await controlsUnderNotices(), [], 'the notice covers nothing in the open sheet');
    assert.equal(await notice.getAttribute('data-cause'), 'platform-unreachable');
    assert.equal(await notice.locator('.title').textContent(), tx('errors.cause.platform-unreachable.title'));
    assert.equal(await sheet.count(), 1);
    assert.equal(await sheet.locator('[data-field="name"]').inputValue(), 'cam');
    assert.equal(await sheet.locator('[data-field="localPort"]').inputValue(), '554');
    assert.equal(await page.locator('li[data-row]').count(), count);
    await sheet.getByRole('button', { name: tx('tunnels.cancel') }).click();
    // With the sheet gone, Escape clears the notices.
    await eventually(async () => assert.equal(await sheet.count(), 0), 'the sheet closes');
    for (let i = 0; i < 10 && (await page.getByTestId('notice').count()); i++) await page.keyboard.press('Escape');
    assert.equal(await page.getByTestId('notice').count(), 0);
    await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
    await apiBase.fill(working);
    await page.getByRole('button', { name: tx('settings.save') }).first().click();
    await eventually(async () => assert.equal(savedConfig().apiBase, working), 'the working address saved again');
  });

  await step('settings and the message panel', async () => {
    await checkA11y('settings');
    await page.locator('[data-bell]').click();
    await page.locator('[data-message-panel]').waitFor();
    await checkA11y('message panel');
    await page.locator('[data-bell]').click();
  });

  await step('at the smallest window the log fills the height with one scroll bar; each tab keeps its place', async () => {
    const logHeight = () => page.getByTestId('log-area').evaluate((el) => el.clientHeight);
    await page.getByRole('tab', { name: tx('app.tabs.logs') }).click();
    const large = await logHeight();
    await page.setViewportSize({ width: 820, height: 580 });
    try {
      // Measured once the layout has taken the new size.
      const small = await eventually(async () => {
        const height = await logHeight();
        assert.ok(height < large, `log area still ${height} px`);
        return height;
      }, 'the log area follows the smaller window', 5000);
      assert.ok(large > 360 && small >= 200, `log area ${large} px, then ${small} px`);
      const overflow = await page.evaluate(() => [...document.querySelectorAll('*')].filter((el) => {
        const st = getComputedStyle(el);
        return /auto|scroll/.test(st.overflowY) && el.scrollHeight > el.clientHeight + 1 && el.dataset.testid !== 'log-area';
      }).map((el) => el.className));
      assert.deepEqual(overflow, [], 'nothing but the log area scrolls');

      const scroller = page.locator('.scroller');
      await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
      await scroller.evaluate((el) => (el.scrollTop = 240));
      await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
      assert.equal(await scroller.evaluate((el) => el.scrollTop), 0, 'tunnels start at their own top');
      await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
      await eventually(async () => assert.equal(await scroller.evaluate((el) => el.scrollTop), 240), 'settings keep their place');
      // The tab bar sits above the scrolling views, never over them.
      const [bar, views] = await page.evaluate(() => [
        document.querySelector('.tabs-bar').getBoundingClientRect().bottom,
        document.querySelector('.scroller').getBoundingClientRect().top,
      ]);
      assert.ok(bar <= views, `tabs end at ${bar}, views start at ${views}`);
      await scroller.evaluate((el) => (el.scrollTop = 0));
    } finally {
      await page.setViewportSize({ width: 1000, height: 760 });
    }
  });

  await step('保存设置 with an empty server address is refused by the core', async () => {
    const addr = page.locator('[data-field="serverAddr"]');
    await addr.fill('');
    // The card's own button; a second one shows beside the note about unsaved changes.
    const save = page.getByRole('button', { name: tx('settings.save') }).last();
    await save.click();
    const refusal = page.getByTestId('notice').filter({ hasText: tx('store.serverEmpty') });
    await refusal.waitFor({ timeout: 5000 });
    assert.equal(await addr.inputValue(), '');
    assert.equal(savedConfig().serverAddr, '127.0.0.1');
    await refusal.getByTestId('notice-close').click();
    await addr.fill('127.0.0.1');
    await save.click();
    await expectToast(tx('settings.saved'));
  });

  await step('theme switching', async () => {
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.getByRole('button', { name: tx('settings.themes.dark').trim() }).click();
    await expectToast(tx('settings.themeToast.dark'));
    assert.equal(await theme(), 'dark');
    assert.equal(savedConfig().theme, 'dark');
    await page.getByRole('button', { name: tx('settings.themes.system').trim() }).click();
    await expectToast(tx('settings.themeToast.system'));
    assert.equal(await theme(), 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await eventually(async () => assert.equal(await theme(), 'dark'), 'system mode follows the OS');
    await page.getByRole('button', { name: tx('settings.themes.light').trim() }).click();
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await theme(), 'light');
    // The next start paints with the stored mode before the configuration arrives.
    assert.equal(await page.evaluate(() => localStorage.getItem('tovra-theme')), 'light');
  });

  await step('the other language is chosen in the settings, speaks at once and is saved; then back', async () => {
    const other = language === 'en' ? 'zh-CN' : 'en';
    const tunnelsTab = await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).textContent();
    await page.locator(`[data-language="${other}"]`).click();
    await eventually(async () => assert.equal(savedConfig().language, other), 'the choice is saved');
    assert.equal(await page.evaluate(() => document.documentElement.lang), other);
    assert.notEqual(await page.locator('[data-tab="tunnels"]').textContent(), tunnelsTab);
    await page.locator(`[data-language="${language}"]`).click();
    await eventually(async () => assert.equal(savedConfig().language, language), 'the way back is saved');
    assert.equal((await page.locator('[data-tab="tunnels"]').textContent()).trim(), tx('app.tabs.tunnels'));
  });

  await step('a hostile announcement stays text and links, under the page policy', async () => {
    // Another loopback address stands for a foreign host: nothing may be fetched from it.
    const foreign = 'http://127.0.0.2:9';
    const platformImage = `http://127.0.0.1:${platformPort}/files/logo.png`;
    const hostile = await context.newPage();
    const requested = [];
    const refused = [];
    hostile.on('request', (r) => requested.push(r.url()));
    hostile.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) refused.push(m.text());
    });
    const hostileHost = await attachHost(hostile, async (name, args) => {
      if (name !== 'fetch_announcements') return cli.request(name, args);
      const content = [
        '<style>button{display:none!important}</style>',
        `<img src="${foreign}/pixel.png"> <img src="${platformImage}" alt="logo">`,
        `<div style="position:fixed;inset:0;background:url(${foreign}/bg.png)">cover</div>`,
        `<video autoplay src="${foreign}/v.mp4"></video><img src="data:image/png;base64,iVBORw0KGgo=" srcset="${foreign}/2x.png 2x">`,
        '[the notes](https://127.0.0.2:9/notes)',
      ].join('\n\n');
      return { ok: [{ id: 900, title: 'hostile', content, kind: 'notice', linkedVersion: '', published: true, pinned: false, popup: true }] };
    }, { os: 'linux' });
    try {
      await hostile.goto(server.url);
      const ok = hostile.getByRole('button', { name: tx('app.gotIt') });
      await ok.waitFor({ timeout: 15000 });
      assert.ok(await ok.isVisible(), "the pop-up's own buttons stay visible");
      await hostile.getByText('cover').waitFor();
      assert.notEqual(await hostile.getByText('cover').evaluate((e) => getComputedStyle(e).position), 'fixed');
      // A plain click goes to the user's browser, and the page stays where it is.
      await hostile.getByRole('link', { name: 'the notes' }).click();
      await eventually(async () => assert.deepEqual(hostileHost.windowOps.filter((o) => o.op === 'openUrl'), [{ op: 'openUrl', arg: 'https://127.0.0.2:9/notes' }]), 'the link is handed over');
      assert.equal(hostile.url(), server.url);
      // The policy itself, beneath the sanitiser: an inline style sheet and media are refused.
      const display = await hostile.evaluate(() => {
        const box = document.createElement('div');
        box.innerHTML = '<style>#app{display:none}</style><video src="http://127.0.0.2:9/v2.mp4"></video>';
        document.body.append(box);
        return getComputedStyle(document.getElementById('app')).display;
      });
      assert.notEqual(display, 'none');
      await eventually(async () => assert.ok(refused.length >= 2, `policy reports: ${refused.join(' | ')}`), 'the policy refuses both');
      assert.deepEqual(requested.filter((u) => u.startsWith(foreign) || u.startsWith('https://127.0.0.2')), []);
      assert.ok(requested.includes(platformImage), "the platform's own image is fetched");
    } finally {
      await hostile.close();
    }
  });

  await step('a tunnel saved as on comes up at the next launch without a click', async () => {
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
    await row('busy').getByRole('switch').click();
    await expectToast(tx('store.switchedOn', { name: 'busy' }));
    assert.equal(savedConfig().proxies.find((p) => p.name === 'busy').enabled, true);
    // Quit: the core ends and takes frpc with it.
    await cli.close();
    await eventually(() => httpGet(busyPort).then(() => assert.fail('the tunnel still answers'), () => {}), 'frpc gone with the core');
    // The next launch: the host brings the tunnels saved as on up by itself, before any page, as
    // the desktop hosts do at launch.
    cli = launchCli();
    lastStatus = null;
    await cli.request('reconnect_tunnels', {});
    await page.reload();
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    await eventually(async () => assert.equal(await row('busy').getAttribute('data-state'), 'running'), 'busy runs again', 30000);
    assert.equal(await row('busy').getByRole('switch').getAttribute('aria-checked'), 'true');
    assert.equal(await engineStatus(), 'connected');
    assert.equal((await eventually(() => httpGet(busyPort), 'page through the resumed tunnel')).body, pageText);
    if (existsSync(demoData)) {
      // The pop-up answered with 知道了 in the first run stays away, and it counts as read.
      await page.locator('[data-bell]').click();
      const first = page.locator('[data-announcement="1"]');
      await first.waitFor({ timeout: 15000 });
      assert.equal(await page.getByRole('button', { name: tx('app.gotIt') }).count(), 0, 'no pop-up again');
      assert.equal(await first.locator('.dot').count(), 0, 'read, no red dot');
      await page.locator('[data-bell]').click();
    }
  });
  await step('a long list draws only the rows in view, and the keyboard reaches every row in view', async () => {
    const before = savedConfig();
    const extra = Array.from({ length: 80 }, (_, i) => ({
      name: `many${i}`, type: 'tcp', localIp: '127.0.0.1', localPort: 10000 + i, remotePort: 0, leaseId: '', enabled: false, remark: '',
    }));
    const saved = await cli.request('save_client_config', { config: { ...before, proxies: [...before.proxies, ...extra] } });
    assert.equal(saved.err, undefined, `saving the long list: ${saved.err}`);
    const total = before.proxies.length + extra.length;
    try {
      await page.reload();
      await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
      await page.locator('.rows.virtual').waitFor();
      const drawn = await page.locator('li[data-row]').count();
      assert.ok(drawn < total / 2, `${drawn} of ${total} rows in the page`);
      assert.equal(await page.locator('li[data-row="0"]').getAttribute('aria-setsize'), String(total));
      await page.locator('li[data-row="0"] [data-testid="row-open"]').focus();
      let reached = 0;
      for (let presses = 0; presses < total * 6 && reached < total; presses++) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(() => {
          const li = document.activeElement?.closest('li[data-row]');
          if (!li) return null;
          // Within a pixel: the rows' heights are fractional, and so is where the browser scrolls.
          const r = document.activeElement.getBoundingClientRect();
          return { pos: Number(li.getAttribute('aria-posinset')), seen: r.top >= -1 && r.bottom <= innerHeight + 1, what: `${document.activeElement.outerHTML.slice(0, 160)} top=${r.top} bottom=${r.bottom} h=${innerHeight}` };
        });
        if (!at) break;
        assert.ok(at.seen, `the focused control of row ${at.pos} is out of view: ${at.what}`);
        reached = Math.max(reached, at.pos);
      }
      assert.equal(reached, total, 'Tab went through every row');
      await checkA11y('a long tunnel list');
    } finally {
      await cli.request('save_client_config', { config: before });
      await page.reload();
      await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    }
  });
  await step('no serious or critical accessibility finding on any screen, in either theme', async () => {
    assert.ok(a11yScreens.length >= 10, `only ${a11yScreens.length} screens checked`);
    assert.deepEqual(a11yFindings, []);
  });
  await step('the page ran within its content security policy', async () => {
    assert.deepEqual(policyReports, []);
  });
} catch {
  process.exitCode = 1;
} finally {
  await run.finish();
}
