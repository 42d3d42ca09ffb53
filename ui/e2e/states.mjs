// Renders what the window says about tunnels and errors, in both themes, against a canned core
// driven through its events: rows in each state, the recovering header, the message for each
// cause the window explains, and the log console filtered and searched. PNGs go to e2e/out/:
// `node e2e/states.mjs` (after `npm run build`).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { attachHost, launchBrowser, outDir, serveDist } from './harness.mjs';
import { language, tx } from './words.mjs';

const proxy = (name, port, enabled = true, extra = {}) => ({
  name, type: 'tcp', localIp: '127.0.0.1', localPort: port, remotePort: 30000 + (port % 1000), leaseId: 'l-' + name, enabled, remark: '', ...extra,
});

function config(theme) {
  return {
    serverAddr: '127.0.0.1',
    serverPort: 7000,
    token: '',
    webPort: 7400,
    proxies: [
      proxy('web', 8080),
      proxy('ssh', 22, true, { remark: '家里的树莓派' }),
      proxy('nas-admin-panel-with-a-rather-long-name', 5001),
      proxy('camera', 554),
      proxy('game', 25565),
      proxy('old', 3000, false),
    ],
    apiBase: 'http://127.0.0.1:18620',
    apiToken: 'qubo-wyx-reservekit-ham',
    clientId: 'c-7f3a9e21',
    logWrap: true,
    autostart: false,
    bypassProxy: true,
    frpcLogLevel: 'info',
    theme,
  };
}

const tunnels = [
  { name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30080', cause: '' },
  { name: 'ssh', type: 'tcp', state: 'waiting', error: '', remoteAddr: '', cause: '' },
  {
    name: 'nas-admin-panel-with-a-rather-long-name', type: 'tcp', state: 'startError',
    error: 'port unavailable: port 30001 is already used by another proxy on this server', remoteAddr: '', cause: '',
  },
  { name: 'camera', type: 'tcp', state: 'checkFailed', error: 'connect to local service [127.0.0.1:554] error: dial tcp 127.0.0.1:554: connect: connection refused', remoteAddr: '', cause: '' },
  { name: 'game', type: 'tcp', state: 'closed', error: '', remoteAddr: '', cause: '' },
];

const logs = [
  '[control] 启动 frpc: /opt/tovra/frpc -c /home/user/.local/share/com.molvek.tovra/frpc.toml',
  '2026-01-02 03:04:05.601 [D] [client/service.go:201] resolving server address',
  '2026-01-02 03:04:05.678 [I] [client/service.go:295] [4f1c2a] login to server success, get run id [4f1c2a]',
  '2026-01-02 03:04:05.701 [I] [proxy/proxy_manager.go:173] [4f1c2a] proxy added: [web ssh camera]',
  '2026-01-02 03:04:05.733 [I] [client/control.go:168] [4f1c2a] [web] start proxy success',
  '2026-01-02 03:04:05.734 [W] [client/control.go:170] [4f1c2a] [camera] health check failed, the local service does not answer',
  '2026-01-02 03:04:05.735 [E] [client/control.go:170] [4f1c2a] [nas] start error: port unavailable',
  '2026-01-02 03:04:09.101 [W] [client/control.go:251] [4f1c2a] [ssh] heartbeat timeout, the work connection pool will be refilled',
  '2026-01-02 03:04:12.220 [E] [client/control.go:301] [4f1c2a] connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused, this is a long line to show how wrapping behaves in the console',
  '2026-01-02 03:04:15.001 [I] [client/service.go:295] [4f1c2a] login to server success, get run id [4f1c2a]',
];

// One raw text per cause code the window explains, as the core or frpc writes it; the core sends
// the code beside the text ("unknown": none).
const causes = {
  'frpc-missing': '找不到 frpc 可执行文件，已查找：\n/opt/tovra/frpc\n/opt/tovra/bin/frpc\n/usr/lib/tovra/frpc\n/usr/local/bin/frpc\n/usr/bin/frpc\n/home/user/.local/bin/frpc\n/home/user/.local/share/com.molvek.tovra/frpc',
  'login-refused': "frpc 退出 code=1: 2026-01-02 03:04:05.678 [E] [client/service.go:301] login to server failed: token in login doesn't match token from configuration",
  'server-unreachable': '2026-01-02 03:04:12.220 [W] [client/service.go:301] connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused',
  'port-taken': '[web] start error: port unavailable',
  'local-service-down': 'connect to local service [127.0.0.1:8080] error: dial tcp 127.0.0.1:8080: connect: connection refused',
  'platform-unreachable': '请求端口分配失败: Could not connect to server (127.0.0.1:18620)',
  'token-refused': '请求端口分配失败: HTTP 401 {"error":"invalid X-API-Token"}',
  timeout: '请求端口分配失败: Operation timed out: no reply received within 15 s',
  checksum: '安装包校验失败：SHA-256 不一致（期望 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08，实际 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855）',
  'download-cut': '下载安装包失败: 下载中断：已收到 1258291 字节，共 40370176 字节',
  unknown: 'frpc 退出 code=2: panic: runtime error: index out of range [3] with length 3\n\ngoroutine 1 [running]:\nmain.main()\n\t/build/cmd/frpc/main.go:17 +0x1d\n' + 'x'.repeat(400),
};

function cannedCore(theme, state) {
  const answers = {
    get_config: config(theme),
    get_engine_status: { status: 'connected', pid: 48213, logs, lastError: null, frpcPath: '/opt/tovra/frpc' },
    get_tunnel_status: tunnels,
    get_autostart_enabled: false,
    get_working_dir: '/home/user/.local/share/com.molvek.tovra',
    resolve_frpc_path: '/opt/tovra/frpc',
    get_app_version: '0.1.5',
    get_system_language: language,
    fetch_announcements: [],
    check_app_update: { updateAvailable: false, forceUpdate: false, message: '', latest: null },
    save_client_config: null,
    save_settings: config(theme),
  };
  return async (name) => {
    if (name === 'get_config_problem') return { ok: state.problem ?? null };
    if (name === 'retry_engine') return state.cause === 'unknown' ? { err: state.error } : { err: state.error, cause: state.cause };
    return name in answers ? { ok: answers[name] } : { err: `unknown command: ${name}` };
  };
}

const server = await serveDist();
const browser = await launchBrowser();
mkdirSync(outDir, { recursive: true });
const shots = [];
const shot = async (page, file, opts = {}) => {
  // Pictures in English carry -en in their names, beside the Chinese ones.
  const named = language === 'en' ? file.replace(/\.png$/, '-en.png') : file;
  await page.screenshot({ path: join(outDir, named), ...opts });
  shots.push(named);
};
try {
  for (const theme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 760 }, locale: language });
    const page = await context.newPage();
    const state = { error: '', cause: '', problem: null };
    const host = await attachHost(page, cannedCore(theme, state), { os: 'windows' });
    await page.goto(server.url);
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    await page.waitForTimeout(700);
    // The bundled announcement or update prompt, if any, is not what these pictures are about.
    await page.keyboard.press('Escape');
    await shot(page, `states-rows-${theme}.png`);
    // A configuration file that cannot be read: the warning with its three ways out.
    state.problem = {
      text: '配置文件 /home/user/.local/share/com.molvek.tovra/client-config.json 无法读取: 第 12 行第 3 列: 多余的逗号\n文件保持原样；在它修复之前，设置和隧道的改动都不会保存。可以恢复上次保存的配置（/home/user/.local/share/com.molvek.tovra/client-config.json.bak）。',
      file: '/home/user/.local/share/com.molvek.tovra/client-config.json',
      backup: '/home/user/.local/share/com.molvek.tovra/client-config.json.bak',
    };
    await page.reload();
    await page.getByTestId('config-problem').waitFor();
    await page.waitForTimeout(500);
    await page.keyboard.press('Escape');
    await shot(page, `config-problem-${theme}.png`);
    state.problem = null;
    await page.reload();
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).waitFor();
    await page.waitForTimeout(700);
    await page.keyboard.press('Escape');
    // The keyboard on a row: its focus ring, then the row opened with Enter.
    await page.getByTestId('row-open').nth(1).focus();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Shift+Tab');
    await page.waitForTimeout(150);
    await shot(page, `keyboard-row-focus-${theme}.png`);
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);

    // frps lost: frpc ended and TOVRA counts down to its next start.
    const lost = causes['server-unreachable'];
    await host.emit('frpc://status', { status: 'abnormal', pid: null, lastError: lost, lastErrorCause: 'server-unreachable', frpcPath: '/opt/tovra/frpc', retryInMs: 27000, attempts: 3, summary: { state: 'retrying', running: 0, wanted: 2, text: '0 / 2 条隧道运行中', detail: '正在重试' } });
    await page.waitForTimeout(600);
    await shot(page, `states-recovering-${theme}.png`);

    for (const [cause, text] of Object.entries(causes)) {
      state.error = text;
      state.cause = cause;
      await page.getByTestId('retry-now').click();
      const notice = page.getByTestId('notice').last();
      await notice.waitFor();
      const found = await notice.getAttribute('data-cause');
      if (found !== cause) throw new Error(`the text for ${cause} was read as ${found}`);
      await page.waitForTimeout(250);
      await shot(page, `error-${cause}-${theme}.png`);
      await notice.getByTestId('notice-close').click();
      await notice.waitFor({ state: 'detached' });
    }

    // A notice beside an open sheet: its own band above, the sheet below it, neither covering the other.
    state.error = causes['server-unreachable'];
    state.cause = 'server-unreachable';
    await page.getByTestId('retry-now').click();
    await page.getByTestId('notice').waitFor();
    await page.getByRole('button', { name: tx('tunnels.add') }).click();
    await page.getByTestId('create-sheet').waitFor();
    await page.waitForTimeout(500);
    await shot(page, `notice-with-sheet-${theme}.png`);
    await page.keyboard.press('Escape');
    await page.getByTestId('create-sheet').waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await page.getByTestId('notice').waitFor({ state: 'detached' });

    await host.emit('frpc://status', { status: 'connected', pid: 48213, lastError: null, frpcPath: '/opt/tovra/frpc', retryInMs: null, attempts: 0, summary: { state: 'partial', running: 1, wanted: 2, text: '1 / 2 条隧道运行中', detail: '有隧道失败' } });
    // Sharing a web tunnel's address: copy, QR code and the browser.
    await page.getByRole('button', { name: tx('tunnels.shareOf', { name: 'web' }) }).click();
    await page.getByTestId('share-qr').waitFor();
    await page.waitForTimeout(400);
    await shot(page, `share-web-${theme}.png`);
    await page.keyboard.press('Escape');
    await page.getByTestId('share-panel').waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: tx('app.tabs.logs') }).click();
    await page.waitForTimeout(400);
    await shot(page, `console-all-${theme}.png`);
    await page.locator('[data-level-filter="warn"]').click();
    await page.locator('[data-field="log-search"]').fill('camera');
    await page.waitForTimeout(300);
    await shot(page, `console-filtered-${theme}.png`);
    await page.locator('[data-level-filter="all"]').click();
    await page.locator('[data-field="log-search"]').fill('proxy');
    await page.waitForTimeout(300);
    await shot(page, `console-search-marked-${theme}.png`);
    await page.locator('[data-field="log-search"]').fill('');
    await page.getByTestId('log-pause').click();
    await host.emit('frpc://log', '2026-01-02 03:04:20.000 [I] [client/service.go:295] [4f1c2a] a line that arrives while paused');
    await page.waitForTimeout(300);
    await page.getByTestId('log-area').click({ button: 'right' });
    await page.getByRole('menuitem', { name: tx('app.selectAll') }).click();
    await page.waitForTimeout(200);
    await shot(page, `console-paused-all-selected-${theme}.png`);
    await page.getByTestId('log-pause').click();
    await page.setViewportSize({ width: 820, height: 580 });
    await page.waitForTimeout(300);
    await shot(page, `console-smallest-window-${theme}.png`);
    await page.setViewportSize({ width: 1000, height: 760 });
    await page.locator('[data-level-filter="warn"]').click();
    await page.locator('[data-field="log-search"]').fill('no such line');
    await page.waitForTimeout(300);
    await shot(page, `console-no-match-${theme}.png`);

    // A long history with a second run of frpc: the newest lines and the separator at the end,
    // then the view scrolled back into the middle.
    await page.locator('[data-field="log-search"]').fill('');
    await page.locator('[data-level-filter="all"]').click();
    for (let i = 1; i <= 400; i++) {
      const level = i % 50 === 0 ? 'W' : 'D';
      await host.emit('frpc://log', `2026-01-02 03:05:${String(i % 60).padStart(2, '0')}.000 [${level}] [client/control.go:${100 + i}] [4f1c2a] line ${i} of a busy tunnel`);
    }
    await host.emit('frpc://run', { pid: 48214 });
    await host.emit('frpc://log', '[control] frpc started pid=48214');
    for (let i = 1; i <= 6; i++) await host.emit('frpc://log', `2026-01-02 03:06:0${i}.000 [I] [client/service.go:295] [7a0e51] after the restart ${i}`);
    await page.waitForTimeout(600);
    await shot(page, `console-long-${theme}.png`);
    await page.getByTestId('log-area').evaluate((el) => {
      el.scrollTop = el.scrollHeight / 2;
    });
    await page.waitForTimeout(400);
    await shot(page, `console-scrolled-${theme}.png`);
    // The rows and the settings at the smallest window, where longer words run out of room first.
    await page.setViewportSize({ width: 820, height: 580 });
    await page.getByRole('tab', { name: tx('app.tabs.tunnels') }).click();
    await page.waitForTimeout(400);
    await shot(page, `tunnels-smallest-window-${theme}.png`);
    await page.getByRole('tab', { name: tx('app.tabs.settings') }).click();
    await page.waitForTimeout(400);
    await shot(page, `settings-smallest-window-${theme}.png`);
    await context.close();
  }
  console.log(`${shots.length} screenshots written to ${outDir}`);
} finally {
  await browser.close();
  await server.close();
}
