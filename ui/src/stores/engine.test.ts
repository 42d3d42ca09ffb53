import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadedStore, makeCore, proxy, shownError, status } from '../test/fakeCore';
import { DEFAULT_API_BASE } from '../lib/config';
import { ANNOUNCEMENT_RETRY_MS, LOG_FLUSH_MS, SWITCH_VERDICT_MS } from './engine';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('init', () => {
  it('loads, lets the real autostart registration win, and subscribes', async () => {
    const { t, store } = makeCore({ autostart: false, proxies: [proxy({ name: '  ', localPort: 0 })] });
    t.on('get_autostart_enabled', true).on('get_engine_status', status({ status: 'connected', pid: 7, logs: ['a'] }));
    expect(await store.init()).toBe(true);
    expect(t.names().slice(0, 5)).toEqual([
      'get_config',
      'get_engine_status',
      'get_autostart_enabled',
      'get_working_dir',
      'resolve_frpc_path',
    ]);
    expect(store.config.autostart).toBe(true);
    expect(store.config.proxies[0]).toMatchObject({ name: 'tunnel', localPort: 8080 });
    expect(store.status).toBe('connected');
    expect(store.running).toBe(true);
    expect(store.logs).toEqual(['a']);
    expect(store.frpcPath).toBe('/opt/tovra/frpc');
    expect(store.appVersion).toBe('0.1.5');
    expect(t.listenerCount('frpc://log')).toBe(1);
    expect(t.names()).not.toContain('save_client_config');
  });

  it('saves a migrated platform address once, silently', async () => {
    const { t, store, saved } = makeCore({ apiBase: 'HTTP://LOCALHOST:9100/api' });
    await store.init();
    expect(t.names().filter((n) => n === 'save_client_config')).toHaveLength(1);
    expect(saved.config.apiBase).toBe(DEFAULT_API_BASE);
    expect(store.toast).toBe('');
  });

  it('brings up tunnels saved as on, with the checks of a switch', async () => {
    const { t, store } = makeCore({ proxies: [proxy({ enabled: true, remotePort: 30001 }), proxy({ name: 'off' })] });
    await store.init();
    await vi.waitFor(() => expect(t.names()).toContain('start_engine'));
    const start = t.calls.find((c) => c.name === 'start_engine')!;
    expect((start.args.config as { proxies: unknown[] }).proxies).toHaveLength(2);
    await vi.waitFor(() => expect(store.status).toBe('starting'));
    expect(store.busy).toBe(false);
  });

  it.each([
    ['nothing is on', [proxy()], status(), ''],
    ['frpc already runs', [proxy({ enabled: true, remotePort: 1 })], status({ status: 'connected', pid: 1 }), ''],
  ])('starts nothing at launch when %s', async (_case, proxies, engine, toast) => {
    const { t, store } = makeCore({ proxies });
    t.on('get_engine_status', engine);
    await store.init();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.names()).not.toContain('start_engine');
    expect(t.names()).not.toContain('stop_engine');
    expect(store.toast).toBe(toast);
  });

  it('treats a missing frpc as an empty path', async () => {
    const { t, store } = makeCore();
    t.fail('resolve_frpc_path', '找不到 frpc');
    expect(await store.init()).toBe(true);
    expect(store.frpcPath).toBeNull();
  });

  it.each(['get_config', 'get_engine_status', 'get_autostart_enabled', 'get_working_dir'] as const)(
    'stops quietly when %s fails',
    async (cmd) => {
      const { t, store } = makeCore({ serverAddr: '10.1.1.1' });
      t.fail(cmd, 'boom');
      expect(await store.init()).toBe(false);
      expect(store.config.serverAddr).toBe('127.0.0.1');
      expect(t.listenerCount('frpc://log')).toBe(0);
      expect(t.names()).not.toContain('get_app_version');
      expect(t.names()).not.toContain('fetch_announcements');
      expect(store.toast).toBe('');
    },
  );

  it('does not double the subscriptions when run twice', async () => {
    const { t, store } = makeCore();
    await store.init();
    await store.init();
    expect(t.listenerCount('frpc://status')).toBe(1);
    store.dispose();
    expect(t.listenerCount('frpc://status')).toBe(0);
  });
});

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
// The next update of the shown lines: updates are at least LOG_FLUSH_MS apart, then wait for a frame.
const nextLogUpdate = async () => {
  await new Promise((resolve) => setTimeout(resolve, LOG_FLUSH_MS));
  await nextFrame();
};

describe('events', () => {
  it('keeps the last 500 log lines, taken in once per frame', async () => {
    const { t, store } = await loadedStore();
    for (let i = 1; i <= 501; i++) t.emit('frpc://log', `line ${i}`);
    expect(store.logs).toEqual([]);
    await nextFrame();
    expect(store.logs).toHaveLength(500);
    expect(store.logs[0]).toBe('line 2');
    expect(store.logs[499]).toBe('line 501');
  });

  it('spaces the updates of a steady stream, so a flood leaves frames for clicks', async () => {
    const { t, store } = await loadedStore();
    t.emit('frpc://log', 'first');
    await nextFrame();
    expect(store.logs).toEqual(['first']);
    t.emit('frpc://log', 'second');
    await nextFrame();
    expect(store.logs).toEqual(['first']);
    await nextLogUpdate();
    expect(store.logs).toEqual(['first', 'second']);
  });

  it('replaces the lines only from a status with lines', async () => {
    const { t, store } = await loadedStore();
    t.emit('frpc://log', 'kept');
    t.emit('frpc://status', status({ status: 'connected', pid: 9, logs: [] }));
    await nextFrame();
    expect(store.logs).toEqual(['kept']);
    expect(store.pid).toBe(9);
    t.emit('frpc://log', 'superseded');
    t.emit('frpc://status', status({ status: 'abnormal', logs: ['x', 'y'], lastError: 'bad' }));
    t.emit('frpc://log', 'z');
    await nextLogUpdate();
    expect(store.logs).toEqual(['x', 'y', 'z']);
    expect(store.lastError).toBe('bad');
  });
});

describe('resume at launch', () => {
  it('starts the tunnels saved as on, switching off an incomplete one with a reason', async () => {
    const { t, store } = makeCore({
      proxies: [proxy({ name: 'a', enabled: true, remotePort: 5 }), proxy({ name: 'b', enabled: true, localPort: 70000 }), proxy({ name: 'c' })],
    });
    await store.init();
    await vi.waitFor(() => expect(t.names()).toContain('start_engine'));
    const start = t.calls.find((c) => c.name === 'start_engine')!;
    expect(start.args.config).toMatchObject({ proxies: [{ enabled: true }, { enabled: false }, { enabled: false }] });
    expect(shownError(store)).toBe('未能自动开启不完整的隧道：b');
  });

  it.each([
    ['frpc already runs', status({ status: 'connected' }), [proxy({ enabled: true, remotePort: 5 })]],
    ['nothing is on', status(), [proxy({ remotePort: 5 })]],
  ])('starts nothing when %s', async (_l, st, proxies) => {
    const { t, store } = makeCore({ proxies });
    t.on('get_engine_status', st);
    await store.init();
    for (let i = 0; i < 50; i++) await Promise.resolve();
    expect(t.names()).not.toContain('start_engine');
  });
});

describe('tunnel states and recovery', () => {
  it('follows the per-tunnel event and retries on request', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ name: 'a', enabled: true, remotePort: 5 })] });
    t.emit('frpc://tunnels', [{ name: 'a', type: 'tcp', state: 'startError', error: 'port already used', remoteAddr: '' }]);
    expect(store.tunnels[0].state).toBe('startError');
    t.emit('frpc://status', { ...status({ status: 'abnormal', lastError: 'x' }), nextAttemptAt: 123, attempts: 2 });
    expect(store.nextAttemptAt).toBe(123);
    expect(store.attempts).toBe(2);
    t.on('retry_engine', status({ status: 'starting' }));
    await store.retryNow();
    expect(t.names()).toEqual(['retry_engine']);
    expect(store.nextAttemptAt).toBeNull();
  });

  it('keeps log lines across frpc restarts behind a separator, also from batches', async () => {
    const { t, store } = await loadedStore();
    t.emit('frpc://log', '[control] frpc started pid=1');
    t.emit('frpc://log', ['a [I] one', '[control] frpc exited code=1'] as unknown as string);
    t.emit('frpc://status', status({ status: 'starting', logs: ['[control] frpc started pid=2'] }));
    t.emit('frpc://log', '[control] frpc started pid=2');
    expect(store.history.map((e) => (e.separator ? '--' : e.text))).toEqual([
      '[control] frpc started pid=1',
      'a [I] one',
      '[control] frpc exited code=1',
      '--',
      '[control] frpc started pid=2',
    ]);
  });

  it('an error stays until dismissed and the same text is not stacked twice', async () => {
    vi.useFakeTimers();
    const { store } = await loadedStore();
    store.showError('登录失败: token in login doesn\'t match token from configuration');
    store.showError('登录失败: token in login doesn\'t match token from configuration');
    await vi.advanceTimersByTimeAsync(60000);
    expect(store.notices).toHaveLength(1);
    expect(store.notices[0].error.cause).toBe('login-refused');
    store.dismissNotice(store.notices[0].id);
    expect(store.notices).toHaveLength(0);
  });

  it('a failed announcement fetch is remembered and tried again later', async () => {
    vi.useFakeTimers();
    const { t, store } = makeCore();
    t.fail('fetch_announcements', '拉取公告失败: Could not connect');
    await store.init();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.announcementsFailed).toBe(true);
    t.on('fetch_announcements', []);
    await vi.advanceTimersByTimeAsync(ANNOUNCEMENT_RETRY_MS);
    expect(store.announcementsFailed).toBe(false);
    store.dispose();
  });
});

describe('toasts', () => {
  it('gives a replacing toast its own full 2400 ms', async () => {
    vi.useFakeTimers();
    const { store } = makeCore();
    store.showToast('first');
    vi.advanceTimersByTime(2000);
    store.showToast('second');
    vi.advanceTimersByTime(2399);
    expect(store.toast).toBe('second');
    vi.advanceTimersByTime(1);
    expect(store.toast).toBe('');
  });
});

describe('theme', () => {
  it('saves the mode and announces it; a failed save shows the error', async () => {
    const { t, store, saved } = await loadedStore();
    await store.setTheme('dark');
    expect(saved.config.theme).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(localStorage.getItem('tovra-theme')).toBe('dark');
    expect(store.toast).toBe('主题：深色');
    t.fail('save_client_config', '磁盘已满');
    await store.setTheme('light');
    expect(shownError(store)).toBe('磁盘已满');
    expect(document.documentElement.dataset.theme).toBe('light');
  });
});

describe('syncEngine', () => {
  it.each([
    ['nothing enabled, running', [proxy()], 'connected', ['stop_engine']],
    ['nothing enabled, stopped', [proxy()], 'stopped', []],
    [
      'allocates missing ports then restarts',
      [proxy({ enabled: true }), proxy({ enabled: true, remotePort: 30500 }), proxy({ enabled: true })],
      'connected',
      ['allocate_remote_port', 'allocate_remote_port', 'apply_engine_config'],
    ],
    ['starts when stopped', [proxy({ enabled: true, remotePort: 30500 })], 'stopped', ['start_engine']],
  ] as const)('%s', async (_label, proxies, engineState, expected) => {
    const { t, store } = makeCore({ proxies: proxies.map((p) => ({ ...p })) });
    // Running at launch, so the start-up's resume leaves the engine alone.
    t.on('get_engine_status', status({ status: 'connected' }));
    await store.init();
    t.calls.length = 0;
    store.applyStatus(status({ status: engineState }));
    await store.syncEngine();
    expect(t.names()).toEqual(expected);
    const allocs = t.calls.filter((c) => c.name === 'allocate_remote_port').map((c) => c.args.proxyIndex);
    if (allocs.length) expect(allocs).toEqual([0, 2]);
  });
});

describe('toggleProxy', () => {
  it('switching on allocates, saves, starts and names the tunnel as it was', async () => {
    const { t, store, saved } = await loadedStore({ proxies: [proxy({ name: 'cam' })] });
    await store.toggleProxy(0);
    expect(t.names()).toEqual(['allocate_remote_port', 'save_client_config', 'start_engine']);
    expect(saved.config.proxies[0]).toMatchObject({ enabled: true, remotePort: 30001 });
    expect(store.status).toBe('starting');
    expect(store.busy).toBe(false);
    // "已开启" waits for frpc's word on the tunnel.
    expect(store.toast).toBe('');
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001' }]);
    await vi.waitFor(() => expect(store.toast).toBe('已开启 cam'));
  });

  it.each([
    ['frpc reports a start error', { state: 'startError', error: 'port already used' }, /「cam」未能开启：公网端口已被占用/],
    ['the engine goes into recovery', null, /「cam」未能开启：无法连接服务器/],
  ] as const)('a switch that does not come up says why: %s', async (_l, report, expected) => {
    const { t, store } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    await store.toggleProxy(0);
    if (report) t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', remoteAddr: '', ...report }]);
    else
      t.emit('frpc://status', {
        ...status({ status: 'abnormal', lastError: 'login to server failed: dial tcp 127.0.0.1:7000: connect: connection refused' }),
        nextAttemptAt: Date.now() + 4000,
        attempts: 1,
      });
    await vi.waitFor(() => expect(shownError(store)).toMatch(expected));
    expect(store.toast).toBe('');
    expect(store.config.proxies[0].enabled).toBe(true);
  });

  it('a tunnel added beside a running one waits for its own report before "已开启"', async () => {
    const { t, store } = await loadedStore({
      proxies: [proxy({ name: 'web', remotePort: 30001, enabled: true }), proxy({ name: 'cam', remotePort: 30002 })],
    });
    store.applyStatus(status({ status: 'connected', pid: 4242 }));
    t.emit('frpc://tunnels', [{ name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001' }]);
    // The reload leaves the engine connected: that alone says nothing about the new tunnel.
    t.on('apply_engine_config', () => status({ status: 'connected', pid: 4242 }));
    await store.toggleProxy(1);
    expect(t.names()).toContain('apply_engine_config');
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(store.toast).toBe('');
    t.emit('frpc://tunnels', [
      { name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001' },
      { name: 'cam', type: 'tcp', state: 'startError', error: 'port unavailable', remoteAddr: '' },
    ]);
    await vi.waitFor(() => expect(shownError(store)).toMatch(/「cam」未能开启：公网端口已被占用/));
    expect(store.toast).toBe('');
  });

  it('says it is still connecting when frpc gives no word in time', async () => {
    vi.useFakeTimers();
    const { store } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    await store.toggleProxy(0);
    await vi.advanceTimersByTimeAsync(SWITCH_VERDICT_MS + 1);
    expect(store.toast).toBe('正在连接 cam…');
  });

  it.each([
    ['empty address', { localIp: '  ' }],
    ['empty name', { name: '' }],
    ['port 0', { localPort: 0 }],
  ])('refuses to switch on with %s', async (_l, over) => {
    const { t, store } = await loadedStore({ proxies: [proxy()] });
    Object.assign(store.config.proxies[0], over);
    await store.toggleProxy(0);
    expect(shownError(store)).toBe('请先完善隧道信息');
    expect(store.config.proxies[0].enabled).toBe(false);
    expect(t.calls).toHaveLength(0);
  });

  it('a failed start leaves the switch off and shows the core error', async () => {
    const { t, store, saved } = await loadedStore({ proxies: [proxy({ remotePort: 30500 })] });
    t.fail('start_engine', '启动 frpc 失败: no such file');
    await store.toggleProxy(0);
    expect(store.config.proxies[0].enabled).toBe(false);
    expect(saved.config.proxies[0].enabled).toBe(true);
    expect(shownError(store)).toBe('启动 frpc 失败: no such file');
    expect(store.busy).toBe(false);
  });

  it('switching off one of two restarts with the other; the last one only stops', async () => {
    const { t, store } = await loadedStore({
      proxies: [proxy({ enabled: true, remotePort: 1 }), proxy({ name: 'b', enabled: true, remotePort: 2 })],
    });
    store.applyStatus(status({ status: 'connected' }));
    await store.toggleProxy(0);
    expect(t.names()).toEqual(['save_client_config', 'apply_engine_config']);
    expect(t.calls[1].args.config).toMatchObject({ proxies: [{ enabled: false }, { enabled: true }] });
    t.calls.length = 0;
    await store.toggleProxy(1);
    expect(t.names()).toEqual(['save_client_config', 'stop_engine']);
    expect(store.toast).toBe('已关闭 b');
  });

  it('ignores clicks on a tunnel that is busy; another tunnel queues behind it', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 1 }), proxy({ name: 'b', remotePort: 2 })] });
    let release!: () => void;
    t.on('save_client_config', () => new Promise<null>((r) => (release = () => r(null))));
    const first = store.toggleProxy(0);
    expect(store.pending.web).toBe('正在开启…');
    expect(store.pending.b).toBeUndefined();
    await store.toggleProxy(0);
    const second = store.toggleProxy(1);
    await vi.waitFor(() => expect(t.names().filter((n) => n === 'save_client_config')).toHaveLength(1));
    t.on('save_client_config', null);
    release();
    await first;
    await second;
    expect(t.names()).toEqual(['save_client_config', 'start_engine', 'save_client_config', 'apply_engine_config']);
    expect(store.config.proxies.map((p) => p.enabled)).toEqual([true, true]);
  });
});

describe('createProxy', () => {
  const form = { name: ' nas ', type: 'https', localIp: ' 192.168.1.5 ', localPort: '5001', remark: ' 家里 ' };

  it('appends a disabled tunnel, allocates and saves', async () => {
    const { t, store, saved } = await loadedStore();
    const index = await store.createProxy(form);
    expect(index).toBe(0);
    expect(t.names()).toEqual(['allocate_remote_port', 'save_client_config']);
    expect(t.calls[0].args.config).toMatchObject({
      proxies: [{ name: 'nas', type: 'https', localIp: '192.168.1.5', localPort: 5001, remotePort: 0, enabled: false, remark: '家里' }],
    });
    expect(saved.config.proxies[0].remotePort).toBe(30001);
    expect(store.toast).toBe('隧道已创建，端口 30001');
  });

  it.each([
    [{ name: ' ' }, '请填写隧道名称'],
    [{ localIp: '' }, '请填写本地 IP'],
    [{ localPort: '70000' }, '请填写有效的本地端口'],
    [{ localPort: '' }, '请填写有效的本地端口'],
    [{ localPort: 0 }, '请填写有效的本地端口'],
  ])('%j is refused with "%s" and sends nothing', async (over, message) => {
    const { t, store } = await loadedStore();
    await expect(store.createProxy({ ...form, ...over })).rejects.toThrow();
    expect(shownError(store)).toBe(message);
    expect(t.calls).toHaveLength(0);
    expect(store.config.proxies).toHaveLength(0);
  });

  it('a failed allocation removes the half-made tunnel', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy()] });
    t.fail('allocate_remote_port', '分配端口失败 HTTP 503');
    await expect(store.createProxy(form)).rejects.toBe('分配端口失败 HTTP 503');
    expect(store.config.proxies).toHaveLength(1);
    expect(shownError(store)).toBe('分配端口失败 HTTP 503');
    expect(store.busy).toBe(false);
  });
});

describe('updateProxy and removeProxy', () => {
  it('tidies and saves; an enabled tunnel also restarts the engine', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 3 }), proxy({ name: 'b', enabled: true, remotePort: 4 })] });
    Object.assign(store.config.proxies[0], { name: ' a ', localPort: '81', type: '' });
    expect(await store.updateProxy(0)).toBe(true);
    expect(store.config.proxies[0]).toMatchObject({ name: 'a', localPort: 81, type: 'tcp' });
    expect(store.toast).toBe('隧道已保存');
    t.calls.length = 0;
    expect(await store.updateProxy(1)).toBe(true);
    expect(t.names()).toEqual(['save_client_config', 'apply_engine_config']);
    expect(store.toast).toBe('已保存并同步穿透');
  });

  it('refuses a name another tunnel already has', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ name: 'a' }), proxy({ name: 'b' })] });
    store.config.proxies[1].name = ' a ';
    expect(await store.updateProxy(1)).toBe(false);
    expect(shownError(store)).toBe('已有名为「a」的隧道，请换一个名称');
    await expect(store.createProxy({ name: 'a', type: 'tcp', localIp: '127.0.0.1', localPort: 80, remark: '' })).rejects.toThrow();
    expect(t.calls).toHaveLength(0);
  });

  it('deleting an enabled tunnel whose release fails still removes it', async () => {
    const { t, store, saved } = await loadedStore({
      proxies: [proxy({ enabled: true, remotePort: 30500 }), proxy({ name: 'keep' })],
    });
    store.applyStatus(status({ status: 'connected' }));
    t.fail('release_remote_port', '释放失败');
    await store.removeProxy(0);
    expect(t.names()).toEqual(['stop_engine', 'release_remote_port', 'save_client_config']);
    expect(saved.config.proxies.map((p) => p.name)).toEqual(['keep']);
    expect(store.toast).toBe('已删除隧道');
  });

  it('releases the port of a disabled tunnel before removing it', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 30500 })] });
    await store.removeProxy(0);
    expect(t.names()).toEqual(['release_remote_port', 'save_client_config']);
    expect(t.calls[0].args).toMatchObject({ proxyIndex: 0 });
    expect(store.config.proxies).toHaveLength(0);
  });
});

describe('public address', () => {
  it('copies server and remote port; refuses without a port; reports a refused clipboard', async () => {
    const { store } = await loadedStore({ serverAddr: '127.0.0.1', proxies: [proxy({ remotePort: 30007 }), proxy()] });
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true });
    await store.copyEndpoint(0);
    expect(write).toHaveBeenCalledWith('127.0.0.1:30007');
    expect(store.toast).toBe('已复制 127.0.0.1:30007');
    await store.copyEndpoint(1);
    expect(shownError(store)).toBe('尚未分配远程端口');
    store.config.serverAddr = ' ';
    await store.copyEndpoint(0);
    expect(shownError(store)).toBe('服务器地址为空，请先在设置中填写服务器地址');
    store.config.serverAddr = '127.0.0.1';
    write.mockRejectedValue(new Error('denied'));
    (document as { execCommand?: unknown }).execCommand = () => false;
    await store.copyEndpoint(0);
    expect(shownError(store)).toBe('复制失败');
  });
});

describe('settings', () => {
  it('save shows the core refusal and keeps the typed values', async () => {
    const { t, store } = await loadedStore();
    t.fail('save_client_config', '磁盘已满');
    store.config.serverAddr = 'frps.example.test';
    expect(await store.save()).toBe(false);
    expect(shownError(store)).toBe('磁盘已满');
    expect(store.config.serverAddr).toBe('frps.example.test');
    expect(store.busy).toBe(false);
  });

  it.each([
    ['', '服务器地址不能为空'],
    ['1.2.3.4:7000', '服务器地址不要带端口，端口请填在「服务器端口」中'],
    ['frps.test:7000', '服务器地址不要带端口，端口请填在「服务器端口」中'],
    ['http://frps.test', '服务器地址只填主机名或 IP，不要带 http:// 等前缀'],
    ['300.1.1.1', '服务器地址不是有效的 IP 地址'],
    ['bad host', '服务器地址应为主机名或 IP 地址'],
  ])('refuses the server address %j before saving', async (addr, message) => {
    const { t, store } = await loadedStore();
    store.config.serverAddr = addr;
    expect(await store.save()).toBe(false);
    expect(shownError(store)).toBe(message);
    expect(t.calls).toHaveLength(0);
  });

  it.each(['127.0.0.1', 'frps.example.test', '::1', 'localhost'])('accepts the server address %j', async (addr) => {
    const { store } = await loadedStore();
    store.config.serverAddr = addr;
    expect(await store.save()).toBe(true);
  });

  it('a saved server change while frpc runs says so and applies on request', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ enabled: true, remotePort: 5 })] });
    store.applyStatus(status({ status: 'connected' }));
    await store.save();
    expect(store.settingsStale).toBe(false);
    store.config.serverPort = 7001;
    await store.save();
    expect(store.settingsStale).toBe(true);
    expect(store.toast).toBe('配置已保存，frpc 下次启动时生效');
    t.calls.length = 0;
    await store.applySettingsNow();
    expect(t.names()).toEqual(['stop_engine', 'start_engine']);
    expect(store.settingsStale).toBe(false);
  });

  it.each(['logWrap', 'bypassProxy'] as const)('the %s switch saves at once', async (key) => {
    const { saved, store } = await loadedStore();
    const before = store.config[key];
    await store.toggleSetting(key);
    expect(saved.config[key]).toBe(!before);
  });

  it('autostart registers, saves, and its toast replaces the save toast', async () => {
    const { t, store, saved } = await loadedStore();
    await store.toggleAutostart();
    expect(t.calls[0]).toEqual({ name: 'set_autostart_enabled', args: { enabled: true } });
    expect(saved.config.autostart).toBe(true);
    expect(store.toast).toBe('已开启开机自启');
  });

  it('a refused autostart registration changes and shows nothing', async () => {
    const { t, store } = await loadedStore();
    t.fail('set_autostart_enabled', 'denied');
    await store.toggleAutostart();
    expect(store.config.autostart).toBe(false);
    expect(store.toast).toBe('');
    expect(t.names()).toEqual(['set_autostart_enabled']);
  });

  it('a settings save during a tunnel operation keeps the tunnel controls locked', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 1 })] });
    let release!: () => void;
    t.on('start_engine', () => new Promise((r) => (release = () => r(status({ status: 'starting' })))));
    const toggling = store.toggleProxy(0);
    await vi.waitFor(() => expect(t.names()).toContain('start_engine'));
    await store.save();
    expect(store.busy).toBe(true);
    release();
    await toggling;
    expect(store.busy).toBe(false);
  });
});
