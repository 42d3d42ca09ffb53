import { describe, expect, it, vi } from 'vitest';
import { connectBridge, createBridgeTransport, type QtBridge } from './webchannel';

// The shell's bridge object as the web channel would present it, with signals the test fires.
function fakeBridge(os = 'linux') {
  const answered: ((id: number, ok: boolean, json: string, cause?: string) => void)[] = [];
  const emitted: ((batch: string) => void)[] = [];
  const bridge = {
    invoke: vi.fn(),
    answered: { connect: (h: (id: number, ok: boolean, json: string, cause?: string) => void) => answered.push(h) },
    eventsEmitted: { connect: (h: (batch: string) => void) => emitted.push(h) },
    eventsDelivered: vi.fn(),
    minimize: vi.fn(),
    toggleMaximize: vi.fn(),
    close: vi.fn(),
    startDrag: vi.fn(),
    openUrl: vi.fn(),
    osType: os,
  } satisfies QtBridge;
  return {
    bridge,
    answer: (id: number, ok: boolean, json: string, cause = '') => answered.forEach((h) => h(id, ok, json, cause)),
    emit: (name: string, payload: string) => emitted.forEach((h) => h(`[["${name}",${payload}]]`)),
    emitBatch: (batch: string) => emitted.forEach((h) => h(batch)),
  };
}

describe('web channel transport', () => {
  it('matches answers to their requests by id, in whatever order they come', async () => {
    const { bridge, answer } = fakeBridge();
    const t = createBridgeTransport(bridge);
    const config = t.invoke('get_config', {});
    const save = t.invoke('save_client_config', { config: { serverAddr: '' } });
    const [[id1, name1, args1], [id2, , args2]] = bridge.invoke.mock.calls;
    expect([name1, JSON.parse(args1), JSON.parse(args2)]).toEqual(['get_config', {}, { config: { serverAddr: '' } }]);
    expect(id1).not.toBe(id2);

    answer(id2, false, '"服务器地址不能为空"');
    answer(12345, true, '"not ours"');
    answer(id1, true, '{"serverPort":7000,"apiBase":"x"}');
    await expect(save).rejects.toBe('服务器地址不能为空');
    // An error with a cause keeps its text and carries the code.
    const start = t.invoke('start_engine', {});
    answer(bridge.invoke.mock.calls[2][0], false, '"找不到 frpc"', 'frpc-missing');
    await expect(start).rejects.toMatchObject({ message: '找不到 frpc', code: 'frpc-missing' });
    // Key order as the core wrote it.
    expect(Object.keys((await config) as object)).toEqual(['serverPort', 'apiBase']);
  });

  it('delivers events to each current subscriber and stops after unlisten', () => {
    const { bridge, emit } = fakeBridge();
    const t = createBridgeTransport(bridge);
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = t.listen('frpc://log', (p) => a.push(p));
    t.listen('frpc://log', (p) => {
      b.push(p);
      throw new Error('a broken subscriber');
    });
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    emit('frpc://log', '"line 1"');
    offA();
    emit('frpc://log', '"line 2"');
    emit('frpc://status', '{"status":"connected"}');
    expect(a).toEqual(['line 1']);
    expect(b).toEqual(['line 1', 'line 2']);
    expect(spy).toHaveBeenCalled();
  });

  it('takes a batch in order and confirms it after the next frame, so the shell sends the next', async () => {
    const { bridge, emitBatch } = fakeBridge();
    const t = createBridgeTransport(bridge);
    expect(bridge.eventsDelivered).toHaveBeenCalledTimes(1); // ready after a (re)load
    const seen: unknown[] = [];
    t.listen('frpc://log', (p) => seen.push(p));
    t.listen('frpc://status', (p) => seen.push(p));
    emitBatch('[["frpc://log","a"],["frpc://log","b"],["frpc://status",{"status":"connected"}]]');
    expect(seen).toEqual(['a', 'b', { status: 'connected' }]);
    expect(bridge.eventsDelivered).toHaveBeenCalledTimes(1);
    await new Promise((r) => setTimeout(r, 60));
    expect(bridge.eventsDelivered).toHaveBeenCalledTimes(2);
    emitBatch('not json');
    await new Promise((r) => setTimeout(r, 60));
    expect(bridge.eventsDelivered).toHaveBeenCalledTimes(3);
  });

  it('maps window operations and the OS type onto the bridge', async () => {
    const { bridge } = fakeBridge('macos');
    const t = createBridgeTransport(bridge);
    t.windowOp('toggleMaximize');
    t.windowOp('openUrl', 'https://127.0.0.1/');
    expect(bridge.toggleMaximize).toHaveBeenCalledOnce();
    expect(bridge.openUrl).toHaveBeenCalledWith('https://127.0.0.1/');
    await expect(t.osType()).resolves.toBe('macos');
    await expect(createBridgeTransport(fakeBridge('haiku').bridge).osType()).resolves.toBe('windows');
  });

  it('connects through the page\'s QWebChannel to the object named bridge', async () => {
    const { bridge } = fakeBridge();
    const transport = {};
    const seen: unknown[] = [];
    const win = {
      qt: { webChannelTransport: transport },
      QWebChannel: function (t: unknown, ready: (c: { objects: Record<string, unknown> }) => void) {
        seen.push(t);
        ready({ objects: { bridge } });
      },
    } as unknown as Window;
    await expect(connectBridge(win)).resolves.toBe(bridge);
    expect(seen).toEqual([transport]);
    await expect(connectBridge({} as Window)).rejects.toThrow();
  });
});
