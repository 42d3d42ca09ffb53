// Pictures of 诊断 and of what a row offers when its tunnel does not come up, in both themes and
// at the smallest window. The report is a real one: tovra-cli diagnoses a configuration whose
// frps is not running (on loopback) and the page shows its answer. PNGs go to e2e/out/:
// `node e2e/diagnosis.mjs` (after `npm run build`); TOVRA_E2E_LANGUAGE=en for English.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { attachHost, CliHost, launchBrowser, outDir, serveDist } from './harness.mjs';
import { axeFindings } from './axe.mjs';
import { binDir, freePort } from './world.mjs';
import { language, systemLocale, tx } from './words.mjs';

const proxy = (name, port, extra = {}) => ({
  name, type: 'tcp', localIp: '127.0.0.1', localPort: port, remotePort: 30000 + (port % 1000), leaseId: 'l-' + name, enabled: true, remark: '', ...extra,
});

async function realReport() {
  const home = mkdtempSync(join(tmpdir(), 'tovra-diagnosis-'));
  const dir = join(home, 'com.molvek.tovra');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'client-config.json'), JSON.stringify({
    serverAddr: '127.0.0.1', serverPort: await freePort(), token: 'secret-frps-token', webPort: await freePort(),
    apiBase: `http://127.0.0.1:${await freePort()}`, apiToken: 'secret-api-token', clientId: 'c-7f3a9e21', language,
    proxies: [proxy('web', await freePort())],
  }));
  const cli = new CliHost(join(binDir, 'tovra-cli'), { env: { ...process.env, TOVRA_DATA_HOME: home, LANG: systemLocale } });
  try {
    const answer = await cli.request('run_diagnosis');
    if (!('ok' in answer)) throw new Error(`run_diagnosis failed: ${answer.err}`);
    if (answer.ok.text.includes('secret')) throw new Error('the report carries a token');
    return answer.ok;
  } finally {
    await cli.close();
    rmSync(home, { recursive: true, force: true });
  }
}

function cannedCore(theme, report) {
  const config = {
    serverAddr: '127.0.0.1', serverPort: 7000, token: '', webPort: 7400,
    proxies: [proxy('web', 8080), proxy('nas', 5001), proxy('camera', 554)],
    apiBase: 'http://127.0.0.1:18620', apiToken: 'x', clientId: 'c-7f3a9e21', logWrap: true, autostart: false,
    bypassProxy: true, frpcLogLevel: 'info', theme, desktopAlerts: true,
  };
  const answers = {
    get_config: config,
    get_engine_status: {
      status: 'connected', pid: 48213, logs: [], lastError: null, frpcPath: '/opt/tovra/frpc',
      summary: { state: 'partial', running: 1, wanted: 3, text: '1 / 3', detail: '' },
    },
    get_tunnel_status: [
      { name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30080', cause: '' },
      { name: 'nas', type: 'tcp', state: 'startError', error: 'port unavailable', remoteAddr: '', cause: 'port-taken' },
      { name: 'camera', type: 'tcp', state: 'closed', error: '', remoteAddr: '', cause: '' },
    ],
    get_autostart_enabled: false,
    get_working_dir: '/home/user/.local/share/com.molvek.tovra',
    resolve_frpc_path: '/opt/tovra/frpc',
    get_app_version: '0.1.5',
    get_system_language: language,
    fetch_announcements: [],
    check_app_update: { updateAvailable: false, forceUpdate: false, message: '', latest: null },
    save_client_config: null,
    run_diagnosis: report,
  };
  return async (name) => (name in answers ? { ok: answers[name] } : { err: `unknown command: ${name}` });
}

const report = await realReport();
const server = await serveDist();
const browser = await launchBrowser();
mkdirSync(outDir, { recursive: true });
const shots = [];
const findings = [];
const shot = async (page, file) => {
  const named = language === 'en' ? file.replace(/\.png$/, '-en.png') : file;
  await page.screenshot({ path: join(outDir, named) });
  shots.push(named);
};
try {
  for (const theme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, locale: language });
    const page = await context.newPage();
    await attachHost(page, cannedCore(theme, report), { os: 'windows' });
    await page.goto(server.url);
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    await page.getByTestId('row-change-port').waitFor();
    await page.waitForTimeout(600);
    await shot(page, `offers-rows-${theme}.png`);
    if (theme === 'light') findings.push(...(await axeFindings(page, 'row offers')));
    await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
    await page.getByTestId('settings-diagnose').click();
    await page.locator('[data-first-failure]').waitFor();
    await page.waitForTimeout(500);
    await shot(page, `diagnosis-${theme}.png`);
    if (theme === 'light') findings.push(...(await axeFindings(page, 'diagnosis')));
    await page.setViewportSize({ width: 820, height: 580 });
    await page.waitForTimeout(400);
    await shot(page, `diagnosis-smallest-window-${theme}.png`);
    await page.keyboard.press('Escape');
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
    await page.waitForTimeout(400);
    await shot(page, `offers-smallest-window-${theme}.png`);
    await context.close();
  }
  console.log(`${shots.length} screenshots written to ${outDir}`);
  if (findings.length) {
    console.error(findings.join('\n'));
    process.exitCode = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
