import { describe, expect, it } from 'vitest';
import { CAUSES } from '../bridge/contract';
import { CoreError } from '../bridge';
import { CAUSE_TABLE, explainCause, explainError, shortReason } from './errors';

describe('explainCause', () => {
  // One row per cause the core declares: its title and the one thing the notice offers.
  it.each([
    ['config-invalid', '设置不完整', 'open-settings', 'serverAddr'],
    ['config-unreadable', '配置文件无法读取', undefined, undefined],
    ['frpc-missing', '找不到 frpc', 'open-frpc-folder', undefined],
    ['frpc-running', 'frpc 已在运行', undefined, undefined],
    ['login-refused', '服务器拒绝了登录', 'open-settings', 'token'],
    ['server-unreachable', '无法连接服务器', 'retry', undefined],
    ['port-not-leased', '端口租约已失效', 'retry', undefined],
    ['port-taken', '公网端口已被占用', 'change-port', undefined],
    ['local-service-down', '本地服务无法连接', undefined, undefined],
    ['platform-unreachable', '无法连接管理平台', 'open-settings', 'apiBase'],
    ['token-refused', '管理平台拒绝了 API Token', 'open-settings', 'apiToken'],
    ['timeout', '管理平台没有响应', 'open-settings', 'apiBase'],
    ['platform-refused', '管理平台返回了错误', undefined, undefined],
    ['checksum', '安装包校验失败', 'check-update', undefined],
    ['download-cut', '下载被中断', 'check-update', undefined],
  ] as const)('%s', (cause, title, action, field) => {
    // The text is never read: a misleading one cannot change the reading.
    const e = explainCause(cause, "token in login doesn't match");
    expect(e.cause).toBe(cause);
    expect(e.title).toBe(title);
    expect(e.action?.kind).toBe(action);
    expect(e.action?.field).toBe(field);
    expect(e.original).toBe("token in login doesn't match");
  });

  it('has a row for every declared cause', () => {
    expect(Object.keys(CAUSE_TABLE).sort()).toEqual([...CAUSES].sort());
  });

  it.each([
    ['no cause', null],
    ['a cause this page does not know', 'something-new'],
    ['a name inherited by every object', 'toString'],
  ])('shows the text itself for %s', (_label, cause) => {
    const e = explainCause(cause, '  隧道不存在 ');
    expect(e).toEqual({ cause: 'unknown', title: '操作失败', explanation: '', fix: '', original: '隧道不存在' });
    expect(shortReason(cause, '隧道不存在')).toBe('隧道不存在');
  });

  it('reads the cause a rejected command carries, and a plain string as text only', () => {
    expect(explainError(new CoreError('找不到 frpc 可执行文件。已尝试:\n/a/frpc', 'frpc-missing')).cause).toBe('frpc-missing');
    expect(explainError('找不到 frpc 可执行文件。已尝试:\n/a/frpc').cause).toBe('unknown');
  });
});
