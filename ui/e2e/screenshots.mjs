// Renders every tab in both themes against a canned core and writes PNGs to e2e/out/, so the
// layout and colours can be looked at after a change: `node e2e/screenshots.mjs`.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { attachHost, launchBrowser, outDir, serveDist } from './harness.mjs';
import { language, tx } from './words.mjs';

// Pictures in English carry -en in their names, beside the Chinese ones.
const suffix = language === 'en' ? '-en' : '';

const logs = [
  '[control] 启动 frpc: /opt/tovra/frpc -c /home/user/.local/share/com.molvek.tovra/frpc.toml',
  '2026-01-02 03:04:05.678 [I] [client/service.go:295] [4f1c2a] login to server success, get run id [4f1c2a]',
  '2026-01-02 03:04:05.701 [I] [proxy/proxy_manager.go:173] [4f1c2a] proxy added: [web ssh]',
  '2026-01-02 03:04:05.733 [I] [client/control.go:168] [4f1c2a] [web] start proxy success',
  '2026-01-02 03:04:05.734 [I] [client/control.go:168] [4f1c2a] [ssh] start proxy success with a very long line that goes on and on to show how wrapping behaves in the log area of the window',
];

function cannedCore(theme) {
  const config = {
    serverAddr: '127.0.0.1',
    serverPort: 7000,
    token: '',
    webPort: 7400,
    proxies: [
      { name: 'web', type: 'http', localIp: '127.0.0.1', localPort: 8080, remotePort: 30001, leaseId: 'l1', enabled: true, remark: '本机开发站点' },
      { name: 'ssh', type: 'tcp', localIp: '192.168.1.20', localPort: 22, remotePort: 30002, leaseId: 'l2', enabled: true, remark: '' },
      { name: 'nas', type: 'https', localIp: '192.168.1.30', localPort: 5001, remotePort: 0, leaseId: '', enabled: false, remark: '群晖' },
    ],
    apiBase: 'http://127.0.0.1:18620',
    apiToken: 'qubo-wyx-reservekit-ham',
    clientId: 'c-7f3a9e21',
    logWrap: true,
    autostart: false,
    bypassProxy: true,
    frpcLogLevel: 'info',
    theme,
    frpcProgram: '/opt/operator/frpc',
  };
  const answers = {
    get_config: config,
    // An operator's own frpc, newer than the releases tested: the settings warn about it.
    get_engine_status: { status: 'connected', pid: 48213, logs, lastError: null, frpcPath: '/opt/operator/frpc', frpcVersion: '0.73.0', frpcSupport: 'untested' },
    get_autostart_enabled: true,
    get_working_dir: '/home/user/.local/share/com.molvek.tovra',
    resolve_frpc_path: '/opt/operator/frpc',
    get_app_version: '0.1.5',
    get_system_language: language,
    fetch_announcements: [
      { id: 11, title: '节点维护通知', content: '今晚 **23:00–23:30** 维护，期间隧道可能短暂断开。', kind: 'notice', linkedVersion: '', popup: false },
      { id: 12, title: '新功能', content: '- 支持按进程选择本地端口\n- 日志自动换行', kind: 'notice', linkedVersion: '', popup: false },
    ],
    check_app_update: { updateAvailable: true, forceUpdate: false, message: '', latest: { version: '0.2.0', changelog: '- 修复断线重连\n- 界面细节优化' } },
    save_client_config: null,
    save_settings: config,
    get_config_problem: null,
    list_local_ips: [
      { ip: '127.0.0.1', name: '本机回环' },
      { ip: '192.168.1.20', name: 'enp3s0' },
    ],
    list_listening_ports: [
      { name: 'nginx', pid: 812, ports: [{ protocol: 'tcp', localIp: '0.0.0.0', port: 80, pid: 812, process: 'nginx' }, { protocol: 'tcp', localIp: '0.0.0.0', port: 443, pid: 812, process: 'nginx' }] },
      { name: 'sshd', pid: 640, ports: [{ protocol: 'tcp', localIp: '0.0.0.0', port: 22, pid: 640, process: 'sshd' }] },
      { name: 'systemd-resolved', pid: 512, ports: [{ protocol: 'udp', localIp: '127.0.0.53', port: 53, pid: 512, process: 'systemd-resolved' }] },
    ],
  };
  return async (name) => (name in answers ? { ok: answers[name] } : { err: `unknown command: ${name}` });
}

const server = await serveDist();
const browser = await launchBrowser();
mkdirSync(outDir, { recursive: true });
try {
  for (const theme of ['light', 'dark']) {
    for (const os of ['windows', 'linux', 'macos']) {
      const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, locale: language });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
      const page = await context.newPage();
      await attachHost(page, cannedCore(theme), { os });
      await page.goto(server.url);
      await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
      await page.waitForTimeout(700);
      if (os !== 'windows') {
        await page.locator('header').screenshot({ path: join(outDir, `titlebar-${os}-${theme}${suffix}.png`) });
        await page.close();
        continue;
      }
      await page.locator('.row-main').first().click();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(outDir, `tunnels-${theme}${suffix}.png`) });
      await page.locator('[data-row="0"] [data-field="localPort"]').focus();
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(outDir, `tunnels-port-list-${theme}${suffix}.png`) });
      await page.locator('[data-row="1"] .copy').click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(outDir, `toast-${theme}${suffix}.png`), clip: { x: 0, y: 560, width: 1000, height: 200 } });
      await page.locator('.add').click();
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(outDir, `create-sheet-${theme}${suffix}.png`) });
      await page.getByRole('button', { name: tx('fields.pickProcess') }).last().click();
      await page.waitForTimeout(600);
      await page.screenshot({ path: join(outDir, `process-picker-${theme}${suffix}.png`) });
      await page.locator('[data-testid="process-picker"] .backdrop').click({ position: { x: 10, y: 10 } });
      await page.getByRole('button', { name: tx('tunnels.cancel') }).click();
      await page.waitForTimeout(400);
      await page.locator('[data-row="1"] .row-main').click();
      await page.getByRole('button', { name: tx('tunnels.delete'), exact: true }).click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(outDir, `delete-dialog-${theme}${suffix}.png`) });
      await page.getByRole('button', { name: tx('tunnels.cancel') }).click();
      await page.getByRole('tab', { name: tx('app.tabs.logs') }).click();
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(outDir, `logs-${theme}${suffix}.png`) });
      await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(outDir, `settings-${theme}${suffix}.png`), fullPage: true });
      // The frpc program, the release that runs and the warning for an untested one, further down.
      await page.locator('[data-field="frpcProgram"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(outDir, `settings-frpc-${theme}${suffix}.png`) });
      await page.locator('[data-kv="frpcVersion"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(outDir, `settings-advanced-${theme}${suffix}.png`) });
      await page.locator('[data-bell]').click();
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(outDir, `messages-${theme}${suffix}.png`) });
      await page.locator('.new-btn').click();
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(outDir, `update-dialog-${theme}${suffix}.png`) });
      await page.close();
    }
  }
  console.log(`screenshots written to ${outDir}`);
} finally {
  await browser.close();
  await server.close();
}
