import { describe, expect, it } from 'vitest';
import { rowView, type EngineView, type TunnelStatus } from './tunnelState';
import { explainError } from './errors';
import { appendLines, filterEntries, lineLevel, redact } from './logConsole';
import { proxy } from '../test/fakeCore';

const engine = (over: Partial<EngineView> = {}): EngineView => ({
  status: 'connected',
  lastError: null,
  nextAttemptAt: null,
  attempts: 0,
  ...over,
});
const report = (state: TunnelStatus['state'], error = ''): TunnelStatus[] => [
  { name: 'web', type: 'tcp', state, error, remoteAddr: '', cause: '' },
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
    expect(v).toEqual({ state: 'failed', label: '本地服务无法连接', reason: '本地服务无法连接: 127.0.0.1:18099' });
  });

  it('explains a start error in plain words', () => {
    const v = rowView(proxy({ enabled: true }), engine(), report('startError', 'port already used'), 0);
    expect(v.reason).toMatch(/^公网端口已被占用/);
  });

});

describe('explainError', () => {
  it.each([
    ['找不到 frpc 可执行文件。已尝试:\n/opt/tovra/frpc\n/opt/tovra/bin/frpc', 'frpc-missing'],
    ["login to server failed: token in login doesn't match token from configuration", 'login-refused'],
    ['login to server failed: dial tcp 127.0.0.1:7000: connect: connection refused', 'server-unreachable'],
    ['login to server failed: dial tcp: lookup frps.nowhere on 127.0.0.53:53: no such host', 'unknown-host'],
    ['start error: port already used', 'port-in-use'],
    ['connect to local service [127.0.0.1:8080] error: dial tcp 127.0.0.1:8080: connect: connection refused', 'local-unreachable'],
    ['请求端口分配失败 (http://127.0.0.1:18620/x): Failed to connect to 127.0.0.1 port 18620', 'platform-unreachable'],
    ['分配端口失败 HTTP 401 Unauthorized: invalid X-API-Token', 'platform-token'],
    ['检查更新失败: no reply received within 15 seconds', 'platform-timeout'],
    ['安装包校验失败\n期望 aa\n实际 bb', 'checksum'],
    ['下载中断: Connection reset', 'download-cut'],
    ['something nobody planned for', 'unknown'],
  ])('%s → %s', (text, cause) => {
    const e = explainError(text);
    expect(e.cause).toBe(cause);
    expect(e.original).toBe(text);
  });

  it('names one folder for a missing frpc, not every candidate', () => {
    const e = explainError('找不到 frpc 可执行文件。已尝试:\n/opt/tovra/frpc\n/opt/tovra/bin/frpc');
    expect(e.fix).toBe('把 frpc 放到 /opt/tovra 中，然后再打开隧道开关。');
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
    const h = appendLines([], ['[control] frpc started pid=1', 'x [W] careful', 'x [I] fine', '[control] frpc started pid=2', 'x [E] broke']);
    expect(filterEntries(h, 'warn', '').map((e) => e.separator ? '--' : e.text)).toEqual(['x [W] careful', '--', 'x [E] broke']);
    expect(filterEntries(h, 'all', 'FINE').filter((e) => !e.separator).map((e) => e.text)).toEqual(['x [I] fine']);
  });

  it('drops the oldest entries beyond its limit', () => {
    const h = appendLines([], ['a', 'b', 'c'], new Date(), 2);
    expect(h.map((e) => e.text)).toEqual(['b', 'c']);
  });

  it('removes the tokens and credentials from what is saved', () => {
    const text = 'auth token s3cret-token\nwebServer.password = "p4ss"\nX-API-Token: api-123';
    const out = redact(text, ['s3cret-token', 'api-123', '']);
    expect(out).not.toMatch(/s3cret|p4ss|api-123/);
    expect(out).toContain('webServer.password = ***');
  });
});
