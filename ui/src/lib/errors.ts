// The causes a user meets, each turned from the core's or frpc's raw text into what happened and
// what to do about it. Matching is on the stable parts of those texts; anything unmatched keeps
// its original text, so nothing is ever hidden behind a vague sentence.

/** Something the message can offer to do about its cause. */
export type ErrorAction = 'open-settings' | 'open-workdir' | 'retry' | 'check-update' | 'open-logs';

export interface ExplainedError {
  /** Which row of the cause table matched; 'unknown' when none did. */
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

interface Rule {
  cause: string;
  test: RegExp;
  make: (text: string, m: RegExpMatchArray) => Omit<ExplainedError, 'cause' | 'original'>;
}

const RULES: Rule[] = [
  {
    cause: 'frpc-missing',
    test: /找不到 frpc 可执行文件/,
    make: (text) => {
      const first = text.split('\n')[1]?.trim() ?? '';
      const folder = first ? first.replace(/[\\/][^\\/]*$/, '') : '';
      return {
        title: '找不到 frpc',
        explanation: 'TOVRA 需要 frpc 程序来建立隧道，但在程序所在的位置没有找到它。',
        fix: folder
          ? `把 frpc 放到 ${folder} 中，然后再打开隧道开关。`
          : '把 frpc 放到 TOVRA 程序所在的文件夹中，然后再打开隧道开关。',
        action: { kind: 'open-workdir', label: '打开工作目录' },
      };
    },
  },
  {
    cause: 'login-refused',
    test: /token in login doesn't match|authorization failed|invalid token|authentication failed/i,
    make: () => ({
      title: '服务器拒绝了登录',
      explanation: 'frps 服务器不接受当前的 Auth Token。',
      fix: '在设置的「核心服务」中检查 Auth Token 是否与服务器一致，保存后再重试。',
      action: { kind: 'open-settings', label: '打开设置', field: 'token' },
    }),
  },
  {
    cause: 'port-in-use',
    test: /port already used|port unavailable|port not allowed|address already in use/i,
    make: () => ({
      title: '公网端口已被占用',
      explanation: '服务器上这个远程端口已经被别的隧道或程序占用，隧道无法开启。',
      fix: '删除这条隧道后重新创建以换一个端口，或联系服务器管理员释放该端口。',
    }),
  },
  {
    cause: 'local-unreachable',
    test: /connect to local service \[?([^\]\s]+)\]?|health check failed/i,
    make: (_text, m) => ({
      title: '本地服务没有响应',
      explanation: m[1]
        ? `隧道已建立，但本机的 ${m[1]} 没有服务在响应。`
        : '隧道已建立，但本机对应的端口没有服务在响应。',
      fix: '确认本地服务已启动并在该端口监听，或在隧道编辑中改成正确的本地端口。',
    }),
  },
  {
    cause: 'platform-token',
    test: /HTTP 401|HTTP 403|invalid X-API-Token/i,
    make: () => ({
      title: '管理平台拒绝了 API Token',
      explanation: '管理平台不接受当前的 API Token。',
      fix: '在设置的「核心服务」中填写正确的 API Token 并保存。',
      action: { kind: 'open-settings', label: '打开设置', field: 'apiToken' },
    }),
  },
  {
    cause: 'platform-timeout',
    test: /^(请求端口分配失败|拉取公告失败|检查更新失败)[^\n]*(no reply received within|no data received for|timed? ?out)/i,
    make: () => ({
      title: '管理平台响应超时',
      explanation: '管理平台在 15 秒内没有回应。',
      fix: '稍后再试；若一直如此，检查网络或设置中的管理 API 地址。',
      action: { kind: 'open-settings', label: '打开设置', field: 'apiBase' },
    }),
  },
  {
    cause: 'platform-unreachable',
    test: /^(请求端口分配失败|拉取公告失败|检查更新失败)/,
    make: () => ({
      title: '无法连接管理平台',
      explanation: '管理平台无法访问，可能地址有误、平台未运行或网络不通。',
      fix: '检查设置中的管理 API 地址与网络连接，然后再试。',
      action: { kind: 'open-settings', label: '打开设置', field: 'apiBase' },
    }),
  },
  {
    cause: 'unknown-host',
    test: /no such host|could not resolve host|couldn't resolve host|lookup .* on /i,
    make: () => ({
      title: '找不到服务器',
      explanation: '服务器地址无法解析，可能拼写有误或网络没有连通。',
      fix: '在设置中检查服务器地址（只填主机名或 IP，不带端口）。',
      action: { kind: 'open-settings', label: '打开设置', field: 'serverAddr' },
    }),
  },
  {
    cause: 'server-unreachable',
    test: /login to server failed|connection refused|i\/o timeout|no route to host|network is unreachable|connect: /i,
    make: () => ({
      title: '无法连接服务器',
      explanation: 'frpc 连不上 frps 服务器：服务器可能未运行、端口不对或被防火墙拦截。',
      fix: '检查设置中的服务器地址与端口；TOVRA 会自动重试，也可以立即重试。',
      action: { kind: 'retry', label: '立即重试' },
    }),
  },
  {
    cause: 'checksum',
    test: /安装包校验失败|缺少 SHA-256/,
    make: () => ({
      title: '安装包校验失败',
      explanation: '下载的安装包与发布时的校验值不一致，为安全起见没有安装。',
      fix: '重新检查更新并再次下载；若仍失败，请联系服务提供方。',
      action: { kind: 'check-update', label: '检查更新' },
    }),
  },
  {
    cause: 'download-cut',
    test: /下载中断|下载安装包失败/,
    make: () => ({
      title: '下载被中断',
      explanation: '安装包没有下载完整，更新没有进行。',
      fix: '确认网络畅通后重新检查更新。',
      action: { kind: 'check-update', label: '检查更新' },
    }),
  },
];

/** The cause table's reading of one error text. */
export function explainError(raw: unknown): ExplainedError {
  const text = String(raw ?? '').trim();
  for (const rule of RULES) {
    const m = text.match(rule.test);
    if (m) return { cause: rule.cause, original: text, ...rule.make(text, m) };
  }
  return { cause: 'unknown', title: '操作失败', explanation: '', fix: '', original: text };
}

/** One short line for places with little room (a tunnel row, the tray): the plain title, or the text itself. */
export function shortReason(raw: unknown): string {
  const e = explainError(raw);
  if (e.cause !== 'unknown') return e.explanation ? `${e.title}：${e.explanation}` : e.title;
  return e.original;
}
