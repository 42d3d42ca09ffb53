// What each cause the core names means to the user and what to do about it. The core sends a
// cause code beside its text; the page decides by the code alone and never reads the text, which
// is always shown as it came so nothing hides behind a vague sentence. A code this page does not
// know yet shows the text.
import type { Cause } from '../bridge/contract';
import { errorCause, errorText } from '../bridge';

/** Something the message can offer to do about its cause. */
export type ErrorAction = 'open-settings' | 'open-frpc-folder' | 'retry' | 'check-update';

export interface ExplainedError {
  /** The core's cause code; 'unknown' when it sent none this page knows. */
  cause: string;
  title: string;
  /** What happened, in plain words. Empty for an unknown cause (the original text says it). */
  explanation: string;
  /** What the user can do. */
  fix: string;
  action?: { kind: ErrorAction; label: string; field?: string };
  /** The text as the core or frpc wrote it. */
  original: string;
}

type Explanation = Omit<ExplainedError, 'cause' | 'original'>;

const RETRY = { kind: 'retry', label: '立即重试' } as const;
const settings = (field: string) => ({ kind: 'open-settings', label: '打开设置', field }) as const;

/** Every cause the core declares; the type makes a newly declared one a compile error here. */
export const CAUSE_TABLE: Record<Cause, Explanation> = {
  'config-invalid': {
    title: '设置不完整',
    explanation: '当前设置缺少必填的内容，无法保存或启动。',
    fix: '在设置中补全后再试。',
    action: settings('serverAddr'),
  },
  'config-unreadable': {
    title: '配置文件无法读取',
    explanation: '保存的配置文件已损坏或无法读取，原文件已另存，现在使用的是默认配置。',
    fix: '可以打开另存的文件找回隧道；在这里保存会写入新的配置。',
  },
  'frpc-missing': {
    title: '找不到 frpc',
    explanation: 'TOVRA 需要 frpc 程序来建立隧道，但在它查找的位置没有找到。',
    fix: '把 frpc 放到 TOVRA 程序所在的文件夹中，然后再打开隧道开关。',
    action: { kind: 'open-frpc-folder', label: '打开程序文件夹' },
  },
  'frpc-running': {
    title: 'frpc 已在运行',
    explanation: '另一次启动已经在运行 frpc。',
    fix: '稍候片刻，隧道状态会自动更新。',
  },
  'login-refused': {
    title: '服务器拒绝了登录',
    explanation: 'frps 服务器不接受当前的 Auth Token。',
    fix: '在设置的「核心服务」中检查 Auth Token 是否与服务器一致，保存后再重试。',
    action: settings('token'),
  },
  'server-unreachable': {
    title: '无法连接服务器',
    explanation: 'frpc 连不上 frps 服务器：服务器可能未运行、地址或端口不对，或被防火墙拦截。',
    fix: '检查设置中的服务器地址与端口；TOVRA 会自动重试，也可以立即重试。',
    action: RETRY,
  },
  'port-not-leased': {
    title: '端口租约已失效',
    explanation: '服务器不认这条隧道的远程端口，通常是管理平台重启后忘记了租约。',
    fix: 'TOVRA 会自动重新登记租约；也可以立即重试。',
    action: RETRY,
  },
  'port-taken': {
    title: '公网端口已被占用',
    explanation: '服务器上这个远程端口已经被别的隧道或程序占用，隧道无法开启。',
    fix: '删除这条隧道后重新创建以换一个端口，或联系服务器管理员释放该端口。',
  },
  'local-service-down': {
    title: '本地服务无法连接',
    explanation: '隧道已建立，但本机对应的端口没有服务在响应。',
    fix: '确认本地服务已启动并在该端口监听，或在隧道编辑中改成正确的本地端口。',
  },
  'platform-unreachable': {
    title: '无法连接管理平台',
    explanation: '管理平台无法访问，可能地址有误、平台未运行或网络不通。',
    fix: '检查设置中的管理 API 地址与网络连接，然后再试。',
    action: settings('apiBase'),
  },
  'token-refused': {
    title: '管理平台拒绝了 API Token',
    explanation: '管理平台不接受当前的 API Token。',
    fix: '在设置的「核心服务」中填写正确的 API Token 并保存。',
    action: settings('apiToken'),
  },
  timeout: {
    title: '管理平台响应超时',
    explanation: '管理平台没有在限定时间内回应。',
    fix: '稍后再试；若一直如此，检查网络或设置中的管理 API 地址。',
    action: settings('apiBase'),
  },
  'platform-refused': {
    title: '管理平台返回了错误',
    explanation: '管理平台收到了请求，但没有完成它。',
    fix: '稍后再试；若一直如此，请联系服务提供方。',
  },
  checksum: {
    title: '安装包校验失败',
    explanation: '安装包无法通过校验，为安全起见没有安装。',
    fix: '重新检查更新并再次下载；若仍失败，请联系服务提供方。',
    action: { kind: 'check-update', label: '检查更新' },
  },
  'download-cut': {
    title: '下载被中断',
    explanation: '安装包没有下载完整，更新没有进行。',
    fix: '确认网络畅通后重新检查更新。',
    action: { kind: 'check-update', label: '检查更新' },
  },
};

/** The reading of one failure: its cause code (if any) and its text. */
export function explainCause(cause: string | null | undefined, text: string): ExplainedError {
  const original = text.trim();
  const known = cause && Object.hasOwn(CAUSE_TABLE, cause) ? CAUSE_TABLE[cause as Cause] : null;
  if (known) return { cause: cause!, original, ...known };
  return { cause: 'unknown', title: '操作失败', explanation: '', fix: '', original };
}

/** The reading of a rejected command: the core's cause and text travel on the error. */
export function explainError(e: unknown): ExplainedError {
  return explainCause(errorCause(e), errorText(e));
}

/** One short line for places with little room (a tunnel row): the plain title, or the text itself. */
export function shortReason(cause: string | null | undefined, text: string): string {
  const e = explainCause(cause, text);
  if (e.cause === 'unknown') return e.original;
  return e.explanation ? `${e.title}：${e.explanation}` : e.title;
}
