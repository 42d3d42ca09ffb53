import { describe, expect, it } from 'vitest';
import { rowView, type EngineView, type TunnelStatus } from './tunnelState';
import { appendLines, lineLevel, startRun } from './logConsole';
import { filterEntries, redact } from './logView';
import { proxy } from '../test/fakeCore';

const engine = (over: Partial<EngineView> = {}): EngineView => ({
  status: 'connected',
  lastError: null,
  nextAttemptAt: null,
  attempts: 0,
  ...over,
});
const report = (state: TunnelStatus['state'], error = '', cause: TunnelStatus['cause'] = ''): TunnelStatus[] => [
  { name: 'web', type: 'tcp', state, error, remoteAddr: '', cause },
];

describe('rowView', () => {
  it.each([
    ['switched off', proxy(), engine(), [], 'off', '未开启'],
    ['running per frpc', proxy({ enabled: true }), engine(), report('running'), 'running', '运行中'],
    ['waiting per frpc', proxy({ enabled: true }), engine({ status: 'starting' }), report('waiting'), 'connecting', '连接中'],
    ['start error', proxy({ enabled: true }), engine(), report('startError', 'port already used'), 'failed', '启动失败'],
    ['stopped engine', proxy({ enabled: true }), engine({ status: 'stopped' }), [], 'disconnected', '已断开'],
    ['recovering', proxy({ enabled: true }), engine({ status: 'abnormal', nextAttemptAt: 9_000 }), [], 'retrying', '9 秒后重试'],
    ['no report, engine connected', proxy({ enabled: true }), engine(), [], 'running', '运行中'],
    ['not yet reported by a core that reports', proxy({ enabled: true }), engine(), [], 'connecting', '连接中', true],
  ] as const)('%s', (_l, p, e, tunnels, state, label, ...reported) => {
    const v = rowView(p, e, [...tunnels], 0, reported[0] === true);
    expect(v.state).toBe(state);
    expect(v.label).toBe(label);
  });

  it('a dead local service fails only its own row, with its address, while frpc is connected', () => {
    const dead: TunnelStatus[] = [
      { name: 'web', type: 'tcp', state: 'running', error: '本地服务无法连接: 127.0.0.1:18099', remoteAddr: ':30001', cause: 'local-service-down' },
    ];
    const v = rowView(proxy({ enabled: true }), engine(), dead, 0, true);
    expect(v).toEqual({ state: 'failed', label: '本地服务无法连接', reason: '本地服务无法连接: 127.0.0.1:18099', cause: 'local-service-down' });
  });

  it('explains a start error by its cause, and shows frpc\'s own text when it has none', () => {
    const taken = rowView(proxy({ enabled: true }), engine(), report('startError', 'port already used', 'port-taken'), 0);
    expect(taken.reason).toMatch(/^公网端口已被占用：/);
    const bare = rowView(proxy({ enabled: true }), engine(), report('startError', 'port already used'), 0);
    expect(bare.reason).toBe('port already used');
  });

  it('explains the engine\'s failure by its cause', () => {
    const e = engine({ status: 'abnormal', lastError: 'login to server failed: EOF', lastErrorCause: 'server-unreachable' });
    expect(rowView(proxy({ enabled: true }), e, [], 0).reason).toMatch(/^无法连接服务器：/);
  });

});

describe('log console', () => {
  it.each([
    ['2026-01-02 03:04:05.678 [W] [client/x.go:1] warn', 'warn'],
    ['2026-01-02 03:04:05.678 [E] [client/x.go:1] bad', 'error'],
    ['2026-01-02 03:04:05.678 [I] [client/x.go:1] ok', 'info'],
    ['[control] frpc started pid=3', 'control'],
    ['[control] frpc exited code=1', 'error'],
  ])('%s is %s', (line, level) => expect(lineLevel(line)).toBe(level));

  it('filters by level and text, keeping separators between runs', () => {
    const h = appendLines(startRun(appendLines([], ['x [W] careful', 'x [I] fine'])), ['x [E] broke']);
    expect(filterEntries(h, 'warn', '').map((e) => e.separator ? '--' : e.text)).toEqual(['x [W] careful', '--', 'x [E] broke']);
    expect(filterEntries(h, 'all', 'FINE').filter((e) => !e.separator).map((e) => e.text)).toEqual(['x [I] fine']);
  });

  it('drops the oldest entries beyond its limit', () => {
    const h = appendLines([], ['a', 'b', 'c'], 2);
    expect(h.map((e) => e.text)).toEqual(['b', 'c']);
  });

  it('removes the tokens and credentials from what is saved', () => {
    const text = 'auth token s3cret-token\nwebServer.password = "p4ss"\nX-API-Token: api-123';
    const out = redact(text, ['s3cret-token', 'api-123', '']);
    expect(out).not.toMatch(/s3cret|p4ss|api-123/);
    expect(out).toContain('webServer.password = ***');
  });
});
