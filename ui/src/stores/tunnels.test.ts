import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadedStore, makeCore, proxy, shownError, status } from '../test/fakeCore';
import { DEFAULT_API_BASE, initialConfig } from '../lib/config';
import type { WireClientConfig } from '../lib/types';
import type { AnswerOf, ArgsOf } from '../bridge';
import type { CommandName } from '../bridge/contract';
import { SWITCH_VERDICT_MS } from './tunnels';
import { coreRejection } from '../bridge';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('init', () => {
  it('loads, lets the real autostart registration win, and subscribes', async () => {
    const { t, tunnels, engine, messages, session } = makeCore({ autostart: false, proxies: [proxy({ name: '  ', localPort: 0 })] });
    t.on('get_autostart_enabled', true).on('get_engine_status', status({ status: 'connected', pid: 7, logs: ['a'] }));
    expect(await session.init()).toBe(true);
    expect(t.names().slice(0, 5)).toEqual([
      'get_config',
      'get_engine_status',
      'get_autostart_enabled',
      'get_working_dir',
      'resolve_frpc_path',
    ]);
    expect(tunnels.config.autostart).toBe(true);
    expect(tunnels.config.proxies[0]).toMatchObject({ name: 'tunnel', localPort: 8080 });
    expect(engine.status).toBe('connected');
    expect(engine.running).toBe(true);
    expect(engine.logs).toEqual(['a']);
    expect(engine.frpcPath).toBe('/opt/tovra/frpc');
    expect(messages.appVersion).toBe('0.1.5');
    expect(t.listenerCount('frpc://log')).toBe(1);
    expect(t.names()).not.toContain('save_client_config');
  });

  it('saves a migrated platform address once, silently, as a settings field', async () => {
    const { t, ui, saved, session } = makeCore({ apiBase: 'HTTP://LOCALHOST:9100/api' });
    await session.init();
    expect(t.calls.filter((c) => c.name === 'save_settings').map((c) => c.args)).toEqual([{ settings: { apiBase: DEFAULT_API_BASE } }]);
    expect(saved.config.apiBase).toBe(DEFAULT_API_BASE);
    expect(ui.toast).toBe('');
  });

  it.each([
    ['nothing is on', [proxy()], status(), ''],
    ['frpc already runs', [proxy({ enabled: true, remotePort: 1 })], status({ status: 'connected', pid: 1 }), ''],
  ])('starts nothing at launch when %s', async (_case, proxies, engine, toast) => {
    const { t, ui, session } = makeCore({ proxies });
    t.on('get_engine_status', engine);
    await session.init();
    await new Promise((r) => setTimeout(r, 0));
    expect(t.names()).not.toContain('reconnect_tunnels');
    expect(t.names()).not.toContain('stop_engine');
    expect(ui.toast).toBe(toast);
  });

  it('keeps the reason a configuration file cannot be read until the problem is gone', async () => {
    const { t, tunnels, session } = makeCore();
    const problem = { text: '配置文件 /data/client-config.json 无法读取: 第 3 行: 缺少 }', file: '/data/client-config.json', backup: '' };
    t.on('get_config_problem', problem);
    expect(await session.init()).toBe(true);
    expect(tunnels.problem).toEqual(problem);
    // Mended by hand in an editor: noticed when the user comes back to the window.
    t.on('get_config_problem', null);
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(tunnels.problem).toBeNull());
  });

  it('treats a missing frpc as an empty path', async () => {
    const { t, engine, session } = makeCore();
    t.fail('resolve_frpc_path', '找不到 frpc');
    expect(await session.init()).toBe(true);
    expect(engine.frpcPath).toBeNull();
  });

  it.each(['get_config', 'get_engine_status', 'get_autostart_enabled', 'get_working_dir'] as const)(
    'stops, keeping the reason on screen, when %s fails',
    async (cmd) => {
      const { t, tunnels, ui, session } = makeCore({ serverAddr: '10.1.1.1' });
      t.fail(cmd, 'boom');
      expect(await session.init()).toBe(false);
      expect(tunnels.config.serverAddr).toBe('127.0.0.1');
      expect(t.listenerCount('frpc://log')).toBe(0);
      expect(t.names()).not.toContain('get_app_version');
      expect(t.names()).not.toContain('fetch_announcements');
      expect(ui.toast).toBe('');
      expect(ui.notices.map((n) => n.error.original)).toEqual(['boom']);
    },
  );

  it('does not double the subscriptions when run twice', async () => {
    const { t, session } = makeCore();
    await session.init();
    await session.init();
    expect(t.listenerCount('frpc://status')).toBe(1);
    session.dispose();
    expect(t.listenerCount('frpc://status')).toBe(0);
  });
});

describe('launch', () => {
  // The host brings the saved tunnels up at its own launch; a page that opens later only shows
  // what runs, and one opened beside a running core must not restart anything.
  it.each([
    ['tunnels are on and frpc is stopped', status(), [proxy({ enabled: true, remotePort: 5 })]],
    ['frpc already runs', status({ status: 'connected' }), [proxy({ enabled: true, remotePort: 5 })]],
    ['nothing is on', status(), [proxy({ remotePort: 5 })]],
  ])('the page starts nothing when %s', async (_l, st, proxies) => {
    const { t, session } = makeCore({ proxies });
    t.on('get_engine_status', st);
    await session.init();
    for (let i = 0; i < 50; i++) await Promise.resolve();
    expect(t.names()).not.toContain('reconnect_tunnels');
    expect(t.names()).not.toContain('set_tunnel_enabled');
  });
});

describe('toggleProxy', () => {
  it('switching on is one core command; the page takes its saved answer and names the tunnel', async () => {
    const { t, tunnels, engine, ui, saved } = await loadedStore({ proxies: [proxy({ name: 'cam' })] });
    await tunnels.toggleProxy(tunnels.ids[0]);
    // The engine's state is read after the answer: its events may come later than it.
    expect(t.calls).toEqual([
      { name: 'set_tunnel_enabled', args: { proxyIndex: 0, enabled: true } },
      { name: 'get_engine_status', args: {} },
    ]);
    expect(saved.config.proxies[0]).toMatchObject({ enabled: true, remotePort: 30001 });
    expect(tunnels.config.proxies[0]).toMatchObject({ enabled: true, remotePort: 30001 });
    expect(engine.status).toBe('starting');
    expect(tunnels.busy).toBe(false);
    // "已开启" waits for frpc's word on the tunnel.
    expect(ui.toast).toBe('');
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001', cause: '' }]);
    await vi.waitFor(() => expect(ui.toast).toBe('已开启 cam'));
  });

  it('a status event that comes after the answer does not make a starting frpc look stopped', async () => {
    const { t, tunnels, ui, saved } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    t.on('set_tunnel_enabled', (a) => {
      const c = structuredClone(saved.config);
      c.proxies[a.proxyIndex].enabled = true;
      return c; // the "starting" event is still on its way
    }).on('get_engine_status', status({ status: 'starting', pid: 9 }));
    await tunnels.toggleProxy(tunnels.ids[0]);
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(ui.notices).toHaveLength(0);
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001', cause: '' }]);
    await vi.waitFor(() => expect(ui.toast).toBe('已开启 cam'));
  });

  it.each([
    ['frpc reports a start error', { state: 'startError', error: 'port already used', cause: 'port-taken' }, /「cam」未能开启：公网端口已被占用/, 'port-taken'],
    ['the engine goes into recovery', null, /「cam」未能开启：无法连接服务器/, 'server-unreachable'],
  ] as const)('a switch that does not come up says why: %s', async (_l, report, expected, cause) => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    await tunnels.toggleProxy(tunnels.ids[0]);
    if (report) t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', remoteAddr: '', ...report }]);
    else
      t.emit('frpc://status', {
        ...status({ status: 'abnormal', lastError: 'login to server failed: dial tcp 127.0.0.1:7000: connect: connection refused', lastErrorCause: 'server-unreachable' }),
        retryInMs: 4000,
        attempts: 1,
      });
    await vi.waitFor(() => expect(shownError(ui)).toMatch(expected));
    // The notice offers what its cause calls for.
    expect(ui.notices[0].error.cause).toBe(cause);
    expect(ui.toast).toBe('');
    expect(tunnels.config.proxies[0].enabled).toBe(true);
  });

  it.each([
    ['it runs after all', (t: ReturnType<typeof makeCore>['t']) => t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001', cause: '' }])],
    ['it is deleted', (_t: unknown, tunnels: ReturnType<typeof makeCore>['tunnels']) => tunnels.removeProxy(tunnels.ids[0])],
  ] as const)('a tunnel\'s failure notice closes itself once %s', async (_l, resolve) => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    await tunnels.toggleProxy(tunnels.ids[0]);
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'startError', error: 'port already used', remoteAddr: '', cause: 'port-taken' }]);
    await vi.waitFor(() => expect(ui.notices).toHaveLength(1));
    await resolve(t, tunnels);
    await vi.waitFor(() => expect(ui.notices).toHaveLength(0));
  });

  it('one engine failure holding back two tunnels is one notice, gone once frpc connects', async () => {
    const { t, tunnels, engine, ui } = await loadedStore({
      proxies: [proxy({ name: 'a', remotePort: 30001 }), proxy({ name: 'b', remotePort: 30002 })],
    });
    const down = {
      ...status({ status: 'abnormal', lastError: 'login to server failed: connection refused', lastErrorCause: 'server-unreachable' }),
      retryInMs: 4000,
      attempts: 1,
    };
    await tunnels.toggleProxy(tunnels.ids[0]);
    t.emit('frpc://status', down);
    await vi.waitFor(() => expect(ui.notices).toHaveLength(1));
    await tunnels.toggleProxy(tunnels.ids[1]);
    t.emit('frpc://status', { ...down, attempts: 2 });
    await vi.waitFor(() => expect(shownError(ui)).toMatch(/「b」未能开启/));
    expect(ui.notices).toHaveLength(1);
    engine.applyStatus(status({ status: 'connected', pid: 7 }));
    await vi.waitFor(() => expect(ui.notices).toHaveLength(0));
  });

  it('a tunnel added beside a running one waits for its own report before "已开启"', async () => {
    const { t, tunnels, engine, ui } = await loadedStore({
      proxies: [proxy({ name: 'web', remotePort: 30001, enabled: true }), proxy({ name: 'cam', remotePort: 30002 })],
    });
    // The host brought the saved tunnel up at launch.
    t.on('get_engine_status', status({ status: 'connected', pid: 4242 }));
    engine.applyStatus(status({ status: 'connected', pid: 4242 }));
    t.emit('frpc://tunnels', [{ name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001', cause: '' }]);
    // The reload leaves the engine connected: that alone says nothing about the new tunnel.
    t.on('set_tunnel_enabled', (a) => {
      const c = { ...initialConfig(), clientId: 'c-1', proxies: [proxy({ name: 'web', remotePort: 30001, enabled: true }), proxy({ name: 'cam', remotePort: 30002, enabled: a.enabled })] };
      return c;
    });
    await tunnels.toggleProxy(tunnels.ids[1]);
    expect(t.names()).toContain('set_tunnel_enabled');
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(ui.toast).toBe('');
    t.emit('frpc://tunnels', [
      { name: 'web', type: 'tcp', state: 'running', error: '', remoteAddr: ':30001', cause: '' },
      { name: 'cam', type: 'tcp', state: 'startError', error: 'port unavailable', remoteAddr: '', cause: 'port-taken' },
    ]);
    await vi.waitFor(() => expect(shownError(ui)).toMatch(/「cam」未能开启：公网端口已被占用/));
    expect(ui.toast).toBe('');
  });

  it('says it is still connecting when frpc gives no word in time', async () => {
    vi.useFakeTimers();
    const { tunnels, ui } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30001 })] });
    await tunnels.toggleProxy(tunnels.ids[0]);
    await vi.advanceTimersByTimeAsync(SWITCH_VERDICT_MS + 1);
    expect(ui.toast).toBe('正在连接 cam…');
  });

  it.each([
    ['empty address', { localIp: '  ' }],
    ['empty name', { name: '' }],
    ['port 0', { localPort: 0 }],
  ])('refuses to switch on with %s', async (_l, over) => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy()] });
    Object.assign(tunnels.config.proxies[0], over);
    await tunnels.toggleProxy(tunnels.ids[0]);
    expect(shownError(ui)).toBe('请先完善隧道信息');
    expect(tunnels.config.proxies[0].enabled).toBe(false);
    expect(t.calls).toHaveLength(0);
  });

  it('a failed switch-on shows the saved state (off) and the core error', async () => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ remotePort: 30500 })] });
    t.fail('set_tunnel_enabled', '启动 frpc 失败: no such file');
    await tunnels.toggleProxy(tunnels.ids[0]);
    expect(t.names()).toEqual(['set_tunnel_enabled', 'get_config', 'get_engine_status']);
    expect(tunnels.config.proxies[0].enabled).toBe(false);
    expect(shownError(ui)).toBe('启动 frpc 失败: no such file');
    expect(tunnels.busy).toBe(false);
  });

  it('switching off whatever the engine shows asks the core, which stops frpc after the last one', async () => {
    const { t, tunnels, engine, ui } = await loadedStore({
      proxies: [proxy({ enabled: true, remotePort: 1 }), proxy({ name: 'b', enabled: true, remotePort: 2 })],
    });
    engine.applyStatus(status({ status: 'abnormal', lastError: 'x' }));
    await tunnels.toggleProxy(tunnels.ids[0]);
    await tunnels.toggleProxy(tunnels.ids[1]);
    expect(t.calls.filter((c) => c.name === 'set_tunnel_enabled').map((c) => c.args)).toEqual([
      { proxyIndex: 0, enabled: false },
      { proxyIndex: 1, enabled: false },
    ]);
    expect(engine.status).toBe('stopped');
    expect(ui.toast).toBe('已关闭 b');
  });

  it('ignores clicks on a tunnel that is busy; another tunnel queues behind it', async () => {
    const { t, tunnels } = await loadedStore({ proxies: [proxy({ remotePort: 1 }), proxy({ name: 'b', remotePort: 2 })] });
    let release!: () => void;
    const core = t.handler('set_tunnel_enabled')!;
    t.on('set_tunnel_enabled', (a) => new Promise((r) => (release = () => r(core(a) as never))));
    const first = tunnels.toggleProxy(tunnels.ids[0]);
    expect(tunnels.pending[tunnels.ids[0]]).toBe('正在开启…');
    expect(tunnels.pending[tunnels.ids[1]]).toBeUndefined();
    await tunnels.toggleProxy(tunnels.ids[0]);
    const second = tunnels.toggleProxy(tunnels.ids[1]);
    await vi.waitFor(() => expect(t.names()).toEqual(['set_tunnel_enabled']));
    t.on('set_tunnel_enabled', core as never);
    release();
    await first;
    await second;
    expect(t.calls.filter((c) => c.name === 'set_tunnel_enabled').map((c) => c.args.proxyIndex)).toEqual([0, 1]);
    expect(tunnels.config.proxies.map((p) => p.enabled)).toEqual([true, true]);
  });
});

describe('what a tunnel that does not come up offers', () => {
  it('a port taken on the server offers another port; the core leases it and the tunnel comes up', async () => {
    const { t, tunnels, engine, ui } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30002 })] });
    await tunnels.toggleProxy(tunnels.ids[0]);
    engine.applyStatus(status({ status: 'connected', pid: 4242 }));
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'startError', error: 'port unavailable', remoteAddr: '', cause: 'port-taken' }]);
    await vi.waitFor(() => expect(ui.notices).toHaveLength(1));
    const notice = ui.notices[0];
    expect(notice.error.action?.kind).toBe('change-port');
    expect(notice.target).toBe(tunnels.ids[0]);

    await tunnels.changePort(notice.target!);
    expect(t.calls.find((c) => c.name === 'change_tunnel_port')?.args).toEqual({ proxyIndex: 0 });
    const port = tunnels.config.proxies[0].remotePort;
    expect(port).not.toBe(30002);
    expect(tunnels.config.proxies[0].enabled).toBe(true);
    expect(ui.toast).toBe(`「cam」已改用公网端口 ${port}`);
    // The old report (port taken) is forgotten: the notice goes once the tunnel runs on its new port.
    t.emit('frpc://tunnels', [{ name: 'cam', type: 'tcp', state: 'running', error: '', remoteAddr: `:${port}`, cause: '' }]);
    await vi.waitFor(() => expect(ui.notices).toHaveLength(0));
  });

  it('a switch called off while it waits on the platform is said as such, not as a failure', async () => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ name: 'cam', remotePort: 30002 })] });
    let callOff: () => void = () => {};
    t.on('set_tunnel_enabled', () => new Promise((_resolve, reject) => (callOff = () => reject(coreRejection('已取消', null)))));
    t.on('cancel_tunnel_switch', () => {
      callOff();
      return null;
    });
    const switching = tunnels.toggleProxy(tunnels.ids[0]);
    await vi.waitFor(() => expect(tunnels.pending[tunnels.ids[0]]).toBe('正在开启…'));
    await tunnels.cancelSwitch(tunnels.ids[0]);
    await switching;
    expect(ui.toast).toBe('已取消开启 cam');
    expect(ui.notices).toHaveLength(0);
    expect(tunnels.config.proxies[0].enabled).toBe(false);
    // A later failure of the same tunnel is a failure again.
    t.fail('set_tunnel_enabled', '已取消');
    await tunnels.toggleProxy(tunnels.ids[0]);
    expect(shownError(ui)).toBe('已取消');
  });
});

describe('createProxy', () => {
  const form = { name: ' nas ', type: 'https', localIp: ' 192.168.1.5 ', localPort: '5001', remark: ' 家里 ' };

  it('is one intent; the core leases and saves, the page takes the saved record', async () => {
    const { t, tunnels, ui, saved } = await loadedStore();
    const id = await tunnels.createProxy(form);
    expect(tunnels.indexOf(id)).toBe(0);
    expect(t.names()).toEqual(['create_tunnel', 'get_engine_status']);
    expect(t.calls[0].args).toEqual({ tunnel: { name: 'nas', type: 'https', localIp: '192.168.1.5', localPort: 5001, remark: '家里' } });
    expect(saved.config.proxies[0].remotePort).toBe(30001);
    expect(tunnels.config.proxies[0]).toMatchObject({ name: 'nas', remotePort: 30001, enabled: false });
    expect(ui.toast).toBe('隧道已创建，端口 30001');
  });

  it.each([
    [{ name: ' ' }, '请填写隧道名称'],
    [{ localIp: '' }, '请填写本地 IP'],
    [{ localPort: '70000' }, '请填写有效的本地端口'],
    [{ localPort: '' }, '请填写有效的本地端口'],
    [{ localPort: 0 }, '请填写有效的本地端口'],
  ])('%j is refused with "%s" and sends nothing', async (over, message) => {
    const { t, tunnels, ui } = await loadedStore();
    await expect(tunnels.createProxy({ ...form, ...over })).rejects.toThrow();
    expect(shownError(ui)).toBe(message);
    expect(t.calls).toHaveLength(0);
    expect(tunnels.config.proxies).toHaveLength(0);
  });

  it('a failed allocation leaves the list as the core saved it', async () => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy()] });
    t.fail('create_tunnel', '分配端口失败 HTTP 503');
    await expect(tunnels.createProxy(form)).rejects.toBe('分配端口失败 HTTP 503');
    expect(tunnels.config.proxies).toHaveLength(1);
    expect(shownError(ui)).toBe('分配端口失败 HTTP 503');
    expect(tunnels.busy).toBe(false);
  });
});

describe('updateProxy and removeProxy', () => {
  it('sends the edited fields as one intent and shows what the core saved', async () => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ remotePort: 3 }), proxy({ name: 'b', enabled: true, remotePort: 4 })] });
    const id = tunnels.ids[0];
    expect(await tunnels.updateProxy(id, { name: ' a ', localIp: '127.0.0.1', localPort: '81', type: '', remark: '' })).toBe(true);
    expect(t.calls[0].args).toEqual({ proxyIndex: 0, tunnel: { name: 'a', type: 'tcp', localIp: '127.0.0.1', localPort: 81, remark: '' } });
    expect(tunnels.config.proxies[0]).toMatchObject({ name: 'a', localPort: 81, type: 'tcp', remotePort: 3 });
    expect(tunnels.ids[0]).toBe(id);
    expect(ui.toast).toBe('隧道已保存');
    t.calls.length = 0;
    expect(await tunnels.updateProxy(tunnels.ids[1])).toBe(true);
    expect(t.names()).toEqual(['update_tunnel', 'get_engine_status']);
    expect(ui.toast).toBe('已保存并同步穿透');
  });

  it('refuses a name another tunnel already has', async () => {
    const { t, tunnels, ui } = await loadedStore({ proxies: [proxy({ name: 'a' }), proxy({ name: 'b' })] });
    expect(await tunnels.updateProxy(tunnels.ids[1], { ...proxy(), name: ' a ' })).toBe(false);
    expect(shownError(ui)).toBe('已有名为「a」的隧道，请换一个名称');
    await expect(tunnels.createProxy({ name: 'a', type: 'tcp', localIp: '127.0.0.1', localPort: 80, remark: '' })).rejects.toThrow();
    expect(t.calls).toHaveLength(0);
  });

  it('deleting is one intent, whether the tunnel is on or not', async () => {
    const { t, tunnels, ui, saved } = await loadedStore({
      proxies: [proxy({ enabled: true, remotePort: 30500 }), proxy({ name: 'keep' })],
    });
    const keep = tunnels.ids[1];
    await tunnels.removeProxy(tunnels.ids[0]);
    expect(t.calls.map((c) => [c.name, c.args])).toEqual([
      ['delete_tunnel', { proxyIndex: 0 }],
      ['get_engine_status', {}],
    ]);
    expect(saved.config.proxies.map((p) => p.name)).toEqual(['keep']);
    expect(tunnels.ids).toEqual([keep]);
    expect(ui.toast).toBe('已删除隧道');
  });
});

describe('public address', () => {
  it('copies server and remote port; refuses without a port; reports a refused clipboard', async () => {
    const { tunnels, ui } = await loadedStore({ serverAddr: '127.0.0.1', proxies: [proxy({ remotePort: 30007 }), proxy()] });
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true });
    await tunnels.copyEndpoint(tunnels.ids[0]);
    expect(write).toHaveBeenCalledWith('127.0.0.1:30007');
    expect(ui.toast).toBe('已复制 127.0.0.1:30007');
    await tunnels.copyEndpoint(tunnels.ids[1]);
    expect(shownError(ui)).toBe('尚未分配远程端口');
    tunnels.config.serverAddr = ' ';
    await tunnels.copyEndpoint(tunnels.ids[0]);
    expect(shownError(ui)).toBe('服务器地址为空，请先在设置中填写服务器地址');
    tunnels.config.serverAddr = '127.0.0.1';
    write.mockRejectedValue(new Error('denied'));
    (document as { execCommand?: unknown }).execCommand = () => false;
    await tunnels.copyEndpoint(tunnels.ids[0]);
    expect(shownError(ui)).toBe('复制失败');
  });
});

describe('settings', () => {
  it('save shows the core refusal and keeps the typed values', async () => {
    const { t, tunnels, ui, settings } = await loadedStore();
    t.fail('save_settings', '磁盘已满');
    expect(await settings.save({ serverAddr: 'frps.example.test' })).toBe(false);
    expect(shownError(ui)).toBe('磁盘已满');
    expect(tunnels.config.serverAddr).toBe('127.0.0.1');
    expect(tunnels.busy).toBe(false);
  });

  it.each([
    ['', '服务器地址不能为空'],
    ['1.2.3.4:7000', '服务器地址不要带端口，端口请填在「服务器端口」中'],
    ['frps.test:7000', '服务器地址不要带端口，端口请填在「服务器端口」中'],
    ['http://frps.test', '服务器地址只填主机名或 IP，不要带 http:// 等前缀'],
    ['300.1.1.1', '服务器地址不是有效的 IP 地址'],
    ['bad host', '服务器地址应为主机名或 IP 地址'],
  ])('refuses the server address %j before saving', async (addr, message) => {
    const { t, ui, settings } = await loadedStore();
    expect(await settings.save({ serverAddr: addr })).toBe(false);
    expect(shownError(ui)).toBe(message);
    expect(t.calls).toHaveLength(0);
  });

  it.each(['127.0.0.1', 'frps.example.test', '::1', 'localhost'])('accepts the server address %j', async (addr) => {
    const { tunnels, settings } = await loadedStore();
    expect(await settings.save({ serverAddr: addr })).toBe(true);
    expect(tunnels.config.serverAddr).toBe(addr);
  });

  it('a saved server change while frpc runs says so and applies on request', async () => {
    const { t, tunnels, engine, ui, settings } = await loadedStore({ proxies: [proxy({ enabled: true, remotePort: 5 })] });
    engine.applyStatus(status({ status: 'connected' }));
    await settings.save({ serverPort: tunnels.config.serverPort });
    expect(settings.settingsStale).toBe(false);
    await settings.save({ serverPort: 7001 });
    expect(settings.settingsStale).toBe(true);
    expect(ui.toast).toBe('配置已保存，frpc 下次启动时生效');
    t.calls.length = 0;
    await settings.applySettingsNow();
    expect(t.names()).toEqual(['reconnect_tunnels', 'get_engine_status']);
    expect(settings.settingsStale).toBe(false);
  });

  it('a settings save during a tunnel operation keeps the tunnel controls locked', async () => {
    const { t, tunnels, settings } = await loadedStore({ proxies: [proxy({ remotePort: 1 })] });
    let release!: () => void;
    const core = t.handler('set_tunnel_enabled')!;
    t.on('set_tunnel_enabled', (a) => new Promise((r) => (release = () => r(core(a) as never))));
    const toggling = tunnels.toggleProxy(tunnels.ids[0]);
    await vi.waitFor(() => expect(t.names()).toContain('set_tunnel_enabled'));
    await settings.save({ theme: 'dark' });
    expect(tunnels.busy).toBe(true);
    release();
    await toggling;
    expect(tunnels.busy).toBe(false);
  });
});

describe('operations follow their tunnel, not its place in the list', () => {
  /** Holds the core's answer to `name` until the returned function is called. */
  function holdAnswer<K extends CommandName>(
    t: ReturnType<typeof makeCore>['t'],
    name: K,
    answer: (a: ArgsOf<K>) => AnswerOf<K>,
  ) {
    let open!: () => void;
    const gate = new Promise<void>((r) => (open = r));
    t.on(name, async (a) => {
      await gate;
      return answer(a);
    });
    return () => open();
  }
  const gateDelete = (t: ReturnType<typeof makeCore>['t'], saved: ReturnType<typeof makeCore>['saved']) =>
    holdAnswer(t, 'delete_tunnel', (a) => {
      const c = structuredClone(saved.config);
      c.proxies.splice(a.proxyIndex, 1);
      saved.config = c;
      return c;
    });

  it('a switch waiting behind the deletion of an earlier tunnel turns on that same tunnel', async () => {
    const { t, tunnels, saved } = await loadedStore({
      proxies: [proxy({ name: 'a', remotePort: 30500 }), proxy({ name: 'b', remotePort: 30501 }), proxy({ name: 'c' })],
    });
    const [a, , c] = tunnels.ids;
    const open = gateDelete(t, saved);
    const removing = tunnels.removeProxy(a);
    await vi.waitFor(() => expect(t.names()).toContain('delete_tunnel'));
    const switching = tunnels.toggleProxy(c);
    expect(tunnels.pending[c]).toBe('正在开启…');
    // The core answers the deletion with a fresh copy of every tunnel.
    open();
    await removing;
    await switching;
    expect(tunnels.config.proxies.map((p) => p.name)).toEqual(['b', 'c']);
    expect(tunnels.ids[1]).toBe(c);
    expect(t.calls.find((x) => x.name === 'set_tunnel_enabled')!.args.proxyIndex).toBe(1);
    expect(saved.config.proxies.map((p) => [p.name, p.enabled, p.remotePort > 0])).toEqual([
      ['b', false, true],
      ['c', true, true],
    ]);
    expect(tunnels.pending[c]).toBeUndefined();
  });

  it('an edit saved while a port answer is on its way is not lost', async () => {
    const { t, tunnels, saved } = await loadedStore({ proxies: [proxy({ name: 'a' }), proxy({ name: 'b', remotePort: 30501 })] });
    const answer = holdAnswer(t, 'set_tunnel_enabled', (a) => {
      const c = structuredClone(saved.config);
      c.proxies[a.proxyIndex].remotePort = 30600;
      c.proxies[a.proxyIndex].enabled = true;
      saved.config = c;
      return c;
    });
    const switching = tunnels.toggleProxy(tunnels.ids[0]);
    await vi.waitFor(() => expect(t.names()).toContain('set_tunnel_enabled'));
    const saving = tunnels.updateProxy(tunnels.ids[1], { ...proxy({ name: 'b' }), remark: 'kept' });
    answer();
    await switching;
    expect(await saving).toBe(true);
    expect(tunnels.config.proxies.map((p) => [p.remotePort, p.remark])).toEqual([
      [30600, ''],
      [30501, 'kept'],
    ]);
    expect(saved.config.proxies[1].remark).toBe('kept');
  });

  it('a change saved elsewhere (another page, the core) is taken; an older announcement is not', async () => {
    const { t, tunnels, saved } = await loadedStore({ proxies: [proxy({ name: 'a', leaseId: 'L1' }), proxy({ name: 'b', leaseId: 'L2' })] });
    const [a, b] = tunnels.ids;
    const next = structuredClone(saved.config);
    next.proxies = [{ ...next.proxies[1], name: 'renamed' }, next.proxies[0]];
    t.emit('config://changed', { revision: 7, config: next });
    expect(tunnels.config.proxies.map((p) => p.name)).toEqual(['renamed', 'a']);
    // Found again by their leases, so an open editor stays on its tunnel.
    expect(tunnels.ids).toEqual([b, a]);
    t.emit('config://changed', { revision: 6, config: saved.config });
    expect(tunnels.config.proxies.map((p) => p.name)).toEqual(['renamed', 'a']);
  });

  it('keeps its identifier through answers of the core and never sends or saves it', async () => {
    const { t, tunnels, saved } = await loadedStore({ proxies: [proxy({ name: 'a' }), proxy({ name: 'b' })] });
    const before = [...tunnels.ids];
    await tunnels.toggleProxy(before[1]);
    // The core's answer replaced every rule with its copy.
    expect(tunnels.ids).toEqual(before);
    const id = await tunnels.createProxy({ name: 'c', type: 'tcp', localIp: '127.0.0.1', localPort: 81, remark: '' });
    expect(new Set([...before, id]).size).toBe(3);
    const keys = Object.keys(proxy()).sort();
    for (const c of [saved.config, ...t.calls.map((x) => x.args.config as WireClientConfig | undefined)])
      for (const p of c?.proxies ?? []) expect(Object.keys(p).sort()).toEqual(keys);
  });
});
