import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadedStore, makeCore, proxy, status } from '../test/fakeCore';
import { DEFAULT_API_BASE } from '../lib/config';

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

describe('events', () => {
  it('keeps the last 500 log lines', async () => {
    const { t, store } = await loadedStore();
    for (let i = 1; i <= 501; i++) t.emit('frpc://log', `line ${i}`);
    expect(store.logs).toHaveLength(500);
    expect(store.logs[0]).toBe('line 2');
    expect(store.logs[499]).toBe('line 501');
  });

  it('replaces the lines only from a status with lines', async () => {
    const { t, store } = await loadedStore();
    t.emit('frpc://log', 'kept');
    t.emit('frpc://status', status({ status: 'connected', pid: 9, logs: [] }));
    expect(store.logs).toEqual(['kept']);
    expect(store.pid).toBe(9);
    t.emit('frpc://status', status({ status: 'abnormal', logs: ['x', 'y'], lastError: 'bad' }));
    expect(store.logs).toEqual(['x', 'y']);
    expect(store.lastError).toBe('bad');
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
    expect(store.toast).toBe('磁盘已满');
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
      ['allocate_remote_port', 'allocate_remote_port', 'stop_engine', 'start_engine'],
    ],
    ['starts when stopped', [proxy({ enabled: true, remotePort: 30500 })], 'stopped', ['start_engine']],
  ] as const)('%s', async (_label, proxies, engineState, expected) => {
    const { t, store } = await loadedStore({ proxies: proxies.map((p) => ({ ...p })) });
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
    expect(store.toast).toBe('已开启 cam');
    expect(store.busy).toBe(false);
  });

  it.each([
    ['empty address', { localIp: '  ' }],
    ['empty name', { name: '' }],
    ['port 0', { localPort: 0 }],
  ])('refuses to switch on with %s', async (_l, over) => {
    const { t, store } = await loadedStore({ proxies: [proxy()] });
    Object.assign(store.config.proxies[0], over);
    await store.toggleProxy(0);
    expect(store.toast).toBe('请先完善隧道信息');
    expect(store.config.proxies[0].enabled).toBe(false);
    expect(t.calls).toHaveLength(0);
  });

  it('a failed start leaves the switch off and shows the core error', async () => {
    const { t, store, saved } = await loadedStore({ proxies: [proxy({ remotePort: 30500 })] });
    t.fail('start_engine', '启动 frpc 失败: no such file');
    await store.toggleProxy(0);
    expect(store.config.proxies[0].enabled).toBe(false);
    expect(saved.config.proxies[0].enabled).toBe(true);
    expect(store.toast).toBe('启动 frpc 失败: no such file');
    expect(store.busy).toBe(false);
  });

  it('switching off one of two restarts with the other; the last one only stops', async () => {
    const { t, store } = await loadedStore({
      proxies: [proxy({ enabled: true, remotePort: 1 }), proxy({ name: 'b', enabled: true, remotePort: 2 })],
    });
    store.applyStatus(status({ status: 'connected' }));
    await store.toggleProxy(0);
    expect(t.names()).toEqual(['save_client_config', 'stop_engine', 'start_engine']);
    expect(t.calls[2].args.config).toMatchObject({ proxies: [{ enabled: false }, { enabled: true }] });
    t.calls.length = 0;
    await store.toggleProxy(1);
    expect(t.names()).toEqual(['save_client_config', 'stop_engine']);
    expect(store.toast).toBe('已关闭 b');
  });

  it('ignores clicks while another operation runs', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 1 })] });
    let release!: () => void;
    t.on('save_client_config', () => new Promise<null>((r) => (release = () => r(null))));
    const first = store.toggleProxy(0);
    expect(store.busy).toBe(true);
    await store.toggleProxy(0);
    release();
    await first;
    expect(t.names().filter((n) => n === 'save_client_config')).toHaveLength(1);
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
    expect(store.toast).toBe(message);
    expect(t.calls).toHaveLength(0);
    expect(store.config.proxies).toHaveLength(0);
  });

  it('a failed allocation removes the half-made tunnel', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy()] });
    t.fail('allocate_remote_port', '分配端口失败 HTTP 503');
    await expect(store.createProxy(form)).rejects.toBe('分配端口失败 HTTP 503');
    expect(store.config.proxies).toHaveLength(1);
    expect(store.toast).toBe('分配端口失败 HTTP 503');
    expect(store.busy).toBe(false);
  });
});

describe('updateProxy and removeProxy', () => {
  it('tidies and saves; an enabled tunnel also restarts the engine', async () => {
    const { t, store } = await loadedStore({ proxies: [proxy({ remotePort: 3 }), proxy({ enabled: true, remotePort: 4 })] });
    Object.assign(store.config.proxies[0], { name: ' a ', localPort: '81', type: '' });
    expect(await store.updateProxy(0)).toBe(true);
    expect(store.config.proxies[0]).toMatchObject({ name: 'a', localPort: 81, type: 'tcp' });
    expect(store.toast).toBe('隧道已保存');
    t.calls.length = 0;
    expect(await store.updateProxy(1)).toBe(true);
    expect(t.names()).toEqual(['save_client_config', 'start_engine']);
    expect(store.toast).toBe('已保存并同步穿透');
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
    expect(store.toast).toBe('尚未分配远程端口');
    write.mockRejectedValue(new Error('denied'));
    (document as { execCommand?: unknown }).execCommand = () => false;
    await store.copyEndpoint(0);
    expect(store.toast).toBe('复制失败');
  });
});

describe('settings', () => {
  it('save shows the core refusal and keeps the typed values', async () => {
    const { t, store } = await loadedStore();
    t.fail('save_client_config', '服务器地址不能为空');
    store.config.serverAddr = '';
    await store.save();
    expect(store.toast).toBe('服务器地址不能为空');
    expect(store.config.serverAddr).toBe('');
    expect(store.busy).toBe(false);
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
