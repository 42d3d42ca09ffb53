import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { appWindow, errorText, invoke, listen, type Unlisten } from '../bridge';
import { initialConfig, normalizeConfig, normalizeProxy, portNumber } from '../lib/config';
import { applyTheme, watchColorScheme } from '../lib/theme';
import { writeClipboard } from '../lib/clipboard';
import { explainError, type ExplainedError } from '../lib/errors';
import { appendLines, HISTORY_LIMIT, historyFrom, startsRun, type LogEntry } from '../lib/logConsole';
import { rowView, type EngineView, type TunnelStatus } from '../lib/tunnelState';
import type {
  Announcement,
  ClientConfig,
  EngineState,
  EngineStatus,
  OtaProgress,
  ProxyRule,
  ThemeMode,
  UpdateInfo,
  WireClientConfig,
} from '../lib/types';

export const TOAST_MS = 2400;
export const ANNOUNCEMENT_RETRY_MS = 5 * 60 * 1000;
export const LOG_LIMIT = 500;
/** The least time between two updates of the shown log lines, in ms. */
export const LOG_FLUSH_MS = 250;
export const WEBSITE_URL: string = __TOVRA_WEBSITE_URL__;

const THEME_TOAST: Record<ThemeMode, string> = {
  system: '主题：跟随系统',
  dark: '主题：深色',
  light: '主题：浅色',
};

/** A failure kept on screen until the user dismisses it. */
export interface Notice {
  id: number;
  error: ExplainedError;
}

/** How long a switch waits for frpc's word on the tunnel before saying it is still connecting. */
export const SWITCH_VERDICT_MS = 15000;

export interface ProxyForm {
  name: string;
  type: string;
  localIp: string;
  localPort: number | string | null;
  remark: string;
}

/** Why a server address is unusable, or null: a host name or an IP address, without a port. */
export function validateServerAddr(text: string): string | null {
  const t = text.trim();
  if (!t) return '服务器地址不能为空';
  const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
  if (ipv4) return ipv4.slice(1).every((n) => Number(n) <= 255) ? null : '服务器地址不是有效的 IP 地址';
  if (/^[0-9a-f:]+$/i.test(t) && (t.match(/:/g) ?? []).length >= 2) return null;
  if (/:\d*$/.test(t)) return '服务器地址不要带端口，端口请填在「服务器端口」中';
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return '服务器地址只填主机名或 IP，不要带 http:// 等前缀';
  const label = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/i;
  if (t.length > 253 || !t.split('.').every((l) => label.test(l))) return '服务器地址应为主机名或 IP 地址';
  return null;
}

/**
 * The first validation message a tunnel's local side fails, or null when it is complete. frpc
 * refuses two tunnels of one name, so a name another tunnel (`others`) has is refused too.
 */
export function validateProxy(
  p: { name: unknown; localIp: unknown; localPort: unknown },
  others: { name: unknown }[] = [],
): string | null {
  const name = String(p.name ?? '').trim();
  if (!name) return '请填写隧道名称';
  if (others.some((o) => String(o.name ?? '').trim() === name)) return `已有名为「${name}」的隧道，请换一个名称`;
  if (!String(p.localIp ?? '').trim()) return '请填写本地 IP';
  const port = portNumber(p.localPort);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return '请填写有效的本地端口';
  return null;
}

export const useEngineStore = defineStore('engine', () => {
  const config = ref<ClientConfig>(initialConfig());
  const status = ref<EngineState>('stopped');
  const pid = ref<number | null>(null);
  // At most LOG_LIMIT lines, replaced as a whole (never changed in place) once per frame.
  const logs = shallowRef<string[]>([]);
  const lastError = ref<string | null>(null);
  const frpcPath = ref<string | null>(null);
  const workingDir = ref('');
  const busy = ref(false);
  const toast = ref('');
  const appVersion = ref('0.1.0');
  const announcements = ref<Announcement[]>([]);
  const updateInfo = ref<UpdateInfo | null>(null);
  const otaProgress = ref<OtaProgress | null>(null);
  const updateChecking = ref(false);
  const updateApplying = ref(false);
  const nextAttemptAt = ref<number | null>(null);
  const attempts = ref(0);
  const tunnels = ref<TunnelStatus[]>([]);
  /** Whether the core reports tunnels one by one (then a tunnel without a report is not up yet). */
  const tunnelReports = ref(false);
  // Replaced whole on every change and never edited in place; shallow, so a flood's entries are
  // not each wrapped for change tracking.
  const history = shallowRef<LogEntry[]>([]);
  const notices = ref<Notice[]>([]);
  /** What the tunnel operation under way waits for, by tunnel name; shown on its row. */
  const pending = ref<Record<string, string>>({});
  /** Whether the announcements could not be fetched (the panel says so instead of "暂无消息"). */
  const announcementsFailed = ref(false);

  const running = computed(() => status.value === 'starting' || status.value === 'connected');

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  let announcementsTimer: ReturnType<typeof setTimeout> | undefined;
  let noticeId = 1;
  let unlisteners: Unlisten[] = [];
  let stopSchemeWatch: (() => void) | null = null;
  // A settings save may run while a tunnel operation holds `busy`; counting keeps the tunnel
  // controls locked until the last of them ends instead of the first.
  let busyDepth = 0;

  function beginBusy() {
    busyDepth += 1;
    busy.value = true;
  }
  function endBusy() {
    busyDepth = Math.max(0, busyDepth - 1);
    busy.value = busyDepth > 0;
  }

  /** The working copy as plain JSON, as the core receives it. */
  function plainConfig(): ClientConfig {
    return JSON.parse(JSON.stringify(config.value));
  }

  function showToast(text: string) {
    toast.value = text;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.value = '';
    }, TOAST_MS);
  }

  // Lines that arrived since the last frame. A flood brings hundreds per frame; the page takes
  // them in once per frame and never holds more than the console history keeps.
  let pendingLogs: string[] = [];
  let logFrame = false;
  let lastLogFlush = 0;

  // The lines that arrived before go to the console history first: the ring replaces the window,
  // not the history.
  function replaceLogs(lines: string[]) {
    flushLogs();
    logs.value = lines.slice(-LOG_LIMIT);
  }

  function flushLogs(): void {
    logFrame = false;
    if (pendingLogs.length === 0) return;
    lastLogFlush = Date.now();
    const added = pendingLogs;
    pendingLogs = [];
    const next = added.length >= LOG_LIMIT ? added : logs.value.concat(added);
    logs.value = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
    history.value = appendLines(history.value, added);
  }

  // A status that carries the ring comes after a start and stands for the lines of the new run
  // before it, whose own log events may have been dropped on the way. The console history takes
  // the ones it has not shown yet.
  function takeRing(ring: string[]) {
    flushLogs();
    const entries = history.value;
    let start = entries.length - 1;
    while (start >= 0 && (entries[start].separator || !startsRun(entries[start].text))) start -= 1;
    const shown = start >= 0 ? entries.slice(start).filter((e) => !e.separator).map((e) => e.text) : [];
    const known = shown.length > 0 && shown[0] === ring[0] ? shown.length : 0;
    history.value = appendLines(entries, ring.slice(known));
    replaceLogs(ring);
  }

  function appendLog(line: string) {
    pendingLogs.push(line);
    if (pendingLogs.length > HISTORY_LIMIT) pendingLogs.splice(0, pendingLogs.length - HISTORY_LIMIT);
    if (logFrame) return;
    logFrame = true;
    // Showing new lines costs the whole log area's layout, whatever their number; spacing the
    // updates keeps a flood from filling every frame, so clicks still get theirs.
    const wait = lastLogFlush + LOG_FLUSH_MS - Date.now();
    const onFrame = () => {
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(flushLogs);
      else setTimeout(flushLogs, 16);
    };
    if (wait > 0) setTimeout(onFrame, wait);
    else onFrame();
  }

  /** Keeps an error on screen until dismissed; the same text again is not shown twice. */
  function showError(e: unknown) {
    const error = explainError(errorText(e));
    if (notices.value.some((n) => n.error.original === error.original)) return;
    notices.value = [...notices.value, { id: noticeId++, error }];
  }

  function dismissNotice(id: number) {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

  function applyEngineFields(s: EngineStatus) {
    status.value = s.status;
    pid.value = s.pid ?? null;
    lastError.value = s.lastError ?? null;
    frpcPath.value = s.frpcPath ?? null;
    nextAttemptAt.value = typeof s.nextAttemptAt === 'number' ? s.nextAttemptAt : null;
    attempts.value = typeof s.attempts === 'number' ? s.attempts : 0;
    if (s.status === 'stopped' && nextAttemptAt.value == null) tunnels.value = [];
  }

  function applyStatus(s: EngineStatus) {
    applyEngineFields(s);
    replaceLogs(Array.isArray(s.logs) ? s.logs : []);
  }

  const engineView = computed<EngineView>(() => ({
    status: status.value,
    lastError: lastError.value,
    nextAttemptAt: nextAttemptAt.value,
    attempts: attempts.value,
  }));


  async function persistConfig(silent = true) {
    await invoke('save_client_config', { config: plainConfig() });
    if (!silent) showToast('配置已保存');
  }

  function syncTheme() {
    applyTheme(config.value.theme);
  }

  async function setTheme(mode: ThemeMode) {
    config.value.theme = mode;
    applyTheme(mode);
    try {
      await persistConfig(true);
      showToast(THEME_TOAST[mode]);
    } catch (e) {
      showError(e);
    }
  }

  function subscribe() {
    for (const u of unlisteners) u();
    unlisteners = [
      listen('frpc://log', (line: unknown) => {
        // One line, or a batch of lines in order.
        if (Array.isArray(line)) for (const l of line) appendLog(String(l));
        else appendLog(String(line));
      }),
      listen('frpc://status', (s) => {
        applyEngineFields(s);
        // Only a status after a start carries the (emptied) ring; lines travel as log events.
        if (Array.isArray(s.logs) && s.logs.length > 0) takeRing(s.logs);
      }),
      listen('frpc://tunnels', (list) => {
        tunnelReports.value = true;
        tunnels.value = Array.isArray(list) ? list : [];
      }),
      listen('ota-progress', (p) => {
        otaProgress.value = p;
      }),
    ];
  }

  /**
   * The start-up load. Resolves false when the core could not be read; the window then keeps its initial values.
   * Tunnels saved as on are then brought up unless `resume` is false.
   */
  async function init({ resume = true }: { resume?: boolean } = {}): Promise<boolean> {
    let loaded: [WireClientConfig, EngineStatus, boolean, string, string];
    try {
      loaded = (await Promise.all([
        invoke('get_config'),
        invoke('get_engine_status'),
        invoke('get_autostart_enabled'),
        invoke('get_working_dir'),
        invoke('resolve_frpc_path').catch(() => ''),
      ])) as unknown as typeof loaded;
    } catch {
      return false;
    }
    const [cfg, st, autostart, dir, path] = loaded;
    const next = normalizeConfig(cfg);
    next.autostart = autostart === true;
    config.value = next;
    applyStatus(st);
    history.value = historyFrom(logs.value);
    appliedSettings = frpcSettings(next);
    workingDir.value = dir ?? '';
    if (path) frpcPath.value = path;
    if (next.apiBase !== cfg.apiBase) {
      await persistConfig(true).catch(() => {});
    }

    syncTheme();
    stopSchemeWatch?.();
    stopSchemeWatch = watchColorScheme(() => {
      if (config.value.theme === 'system') syncTheme();
    });

    subscribe();
    if (resume) void resumeTunnels();

    try {
      appVersion.value = await invoke('get_app_version');
    } catch {
      // The footer keeps its placeholder version.
    }

    void refreshTunnels();
    void refreshAnnouncements();
    checkUpdate(true).catch(() => {});
    return true;
  }

  function dispose() {
    for (const u of unlisteners) u();
    unlisteners = [];
    stopSchemeWatch?.();
    stopSchemeWatch = null;
    clearTimeout(toastTimer);
    clearTimeout(announcementsTimer);
  }

  async function refreshTunnels() {
    try {
      const list = await invoke('get_tunnel_status');
      if (Array.isArray(list)) {
        tunnelReports.value = true;
        tunnels.value = list;
      }
    } catch {
      // A core without per-tunnel reports: rows follow the engine's state alone.
    }
  }

  /**
   * Tunnels saved as on are started at launch, so a switch never shows "on" over nothing
   * running. The same checks as a switch apply; a tunnel that fails them is switched off.
   */
  async function resumeTunnels() {
    if (status.value !== 'stopped' || nextAttemptAt.value != null) return;
    const wanted = config.value.proxies.filter((p) => p.enabled);
    if (!wanted.length) return;
    const incomplete = wanted.filter((p) => validateProxy(p) !== null);
    for (const p of incomplete) p.enabled = false;
    if (incomplete.length) {
      showError('未能自动开启不完整的隧道：' + incomplete.map((p) => p.name || '未命名').join('、'));
      await persistConfig(true).catch(() => {});
    }
    await serial(async () => {
      try {
        await syncEngine();
      } catch (e) {
        showError(e);
      }
    });
  }

  async function retryNow() {
    try {
      applyEngineFields(await invoke('retry_engine'));
    } catch (e) {
      showError(e);
    }
  }

  /** The first change of the tunnel's row to a settled state, or null when none came in `ms`. */
  function waitForVerdict(name: string, ms: number): Promise<ReturnType<typeof rowView> | null> {
    return new Promise((resolve) => {
      const settled = () => {
        const p = config.value.proxies.find((x) => x.name === name);
        if (!p || !p.enabled) return null;
        const v = rowView(p, engineView.value, tunnels.value, Date.now(), tunnelReports.value);
        return v.state === 'connecting' ? null : v;
      };
      const first = settled();
      if (first) return resolve(first);
      const stop = watch([status, tunnels, nextAttemptAt, lastError, () => config.value.proxies], () => {
        const v = settled();
        if (!v) return;
        stop();
        clearTimeout(timer);
        resolve(v);
      });
      const timer = setTimeout(() => {
        stop();
        resolve(null);
      }, ms);
    });
  }

  /** The toast after a switch went on: "已开启" only once frpc runs the tunnel, else why not. */
  async function reportSwitchOn(name: string) {
    const v = await waitForVerdict(name, SWITCH_VERDICT_MS);
    if (!v) showToast('正在连接 ' + name + '…');
    else if (v.state === 'running') showToast('已开启 ' + name);
    else showError(`「${name}」未能开启：` + (v.reason ?? v.label));
  }

  // Tunnel operations run one after another (each may replace the working copy with a platform
  // answer), but the window stays usable meanwhile: only the row concerned shows what it waits for.
  let queue: Promise<unknown> = Promise.resolve();
  function serial<T>(op: () => Promise<T>): Promise<T> {
    const run = queue.then(op, op);
    queue = run.catch(() => {});
    return run;
  }

  async function waitingOn<T>(name: string, text: string, op: () => Promise<T>): Promise<T> {
    pending.value = { ...pending.value, [name]: text };
    try {
      return await op();
    } finally {
      const next = { ...pending.value };
      delete next[name];
      pending.value = next;
    }
  }

  // ---- engine and ports -------------------------------------------------------------------

  async function allocatePort(index: number, silent = true) {
    const reply = await invoke('allocate_remote_port', {
      config: plainConfig(),
      proxyIndex: index,
    });
    config.value = normalizeConfig(reply[0] as unknown as ClientConfig);
    if (!silent) showToast('已分配远程端口 ' + (config.value.proxies[index]?.remotePort ?? ''));
  }

  async function releasePort(index: number, silent = true) {
    const reply = await invoke('release_remote_port', {
      config: plainConfig(),
      proxyIndex: index,
    });
    config.value = normalizeConfig(reply as unknown as ClientConfig);
    if (!silent) showToast('已释放远程端口');
  }

  async function stopEngine(silent = false) {
    applyStatus(await invoke('stop_engine'));
    if (!silent) showToast('已停止穿透');
  }

  /** Makes the running frpc match the working copy: stop when nothing is enabled, else restart with everything. */
  async function syncEngine() {
    if (!config.value.proxies.some((p) => p.enabled)) {
      if (running.value) applyStatus(await invoke('stop_engine'));
      return;
    }
    for (let i = 0; i < config.value.proxies.length; i++) {
      const p = config.value.proxies[i];
      if (p.enabled && !p.remotePort) await waitingOn(p.name, '正在向管理平台申请端口…', () => allocatePort(i, true));
    }
    if (running.value || nextAttemptAt.value != null) {
      // A running frpc takes a changed tunnel list by reloading, so the other tunnels keep their
      // connections; a core that cannot do that gets the old stop and start.
      try {
        applyStatus(await invoke('apply_engine_config', { config: plainConfig() }));
        appliedSettings = frpcSettings(config.value);
        return;
      } catch (e) {
        if (!errorText(e).startsWith('未知命令')) throw e;
      }
      applyStatus(await invoke('stop_engine'));
    }
    applyStatus(await invoke('start_engine', { config: plainConfig() }));
    appliedSettings = frpcSettings(config.value);
  }

  // ---- tunnel operations ------------------------------------------------------------------

  async function toggleProxy(index: number) {
    const p = config.value.proxies[index];
    if (!p || pending.value[p.name] !== undefined) return;
    const name = p.name;
    const turningOn = !p.enabled;
    if (turningOn && (!String(p.name ?? '').trim() || !String(p.localIp ?? '').trim() || !portNumber(p.localPort))) {
      showError('请先完善隧道信息');
      return;
    }
    // The switch shows the wish at once; a failure puts it back.
    p.enabled = turningOn;
    // A report left from the tunnel's last run says nothing about this one.
    if (turningOn) tunnels.value = tunnels.value.filter((t) => t.name !== name);
    let ok = false;
    await waitingOn(name, turningOn ? '正在开启…' : '正在关闭…', () =>
      serial(async () => {
        beginBusy();
        try {
          const i = config.value.proxies.indexOf(p);
          if (i < 0) return;
          if (turningOn && !p.remotePort) await waitingOn(name, '正在向管理平台申请端口…', () => allocatePort(i, true));
          await persistConfig(true);
          await syncEngine();
          ok = true;
        } catch (e) {
          const cur = config.value.proxies.find((x) => x.name === name);
          if (cur) cur.enabled = false;
          showError(e);
        } finally {
          endBusy();
        }
      }),
    );
    if (!ok) return;
    if (turningOn) void reportSwitchOn(name);
    else showToast('已关闭 ' + name);
  }

  /** Appends a tunnel and leases its public port; resolves to its index, rejects when nothing was created. */
  async function createProxy(form: ProxyForm): Promise<number> {
    const invalid = validateProxy(form, config.value.proxies);
    if (invalid) {
      showError(invalid);
      throw new Error(invalid);
    }
    return serial(async () => {
      beginBusy();
      try {
        const rule = normalizeProxy({
          name: form.name.trim(),
          type: form.type || 'tcp',
          localIp: form.localIp.trim(),
          localPort: portNumber(form.localPort),
          remotePort: 0,
          leaseId: '',
          enabled: false,
          remark: (form.remark ?? '').trim(),
        });
        config.value.proxies.push(rule);
        const index = config.value.proxies.length - 1;
        try {
          await waitingOn(rule.name, '正在向管理平台申请端口…', () => allocatePort(index, true));
          await persistConfig(true);
        } catch (e) {
          config.value.proxies.splice(index, 1);
          showError(e);
          throw e;
        }
        showToast('隧道已创建，端口 ' + config.value.proxies[index].remotePort);
        return index;
      } finally {
        endBusy();
      }
    });
  }

  /** The editor's 保存修改; resolves true when the tunnel was saved. */
  async function updateProxy(index: number): Promise<boolean> {
    const p = config.value.proxies[index];
    if (!p) return false;
    const invalid = validateProxy(p, config.value.proxies.filter((x) => x !== p));
    if (invalid) {
      showError(invalid);
      return false;
    }
    return serial(async () => {
      beginBusy();
      try {
        p.name = p.name.trim();
        p.localIp = p.localIp.trim();
        p.remark = (p.remark ?? '').trim();
        p.localPort = portNumber(p.localPort);
        if (!p.type) p.type = 'tcp';
        await persistConfig(true);
        if (p.enabled) {
          await waitingOn(p.name, '正在同步…', () => syncEngine());
          showToast('已保存并同步穿透');
        } else {
          showToast('隧道已保存');
        }
        return true;
      } catch (e) {
        showError(e);
        return false;
      } finally {
        endBusy();
      }
    });
  }

  async function removeProxy(index: number) {
    const p = config.value.proxies[index];
    if (!p) return;
    await serial(() =>
      waitingOn(p.name, '正在删除…', async () => {
        beginBusy();
        try {
          if (p.enabled) {
            p.enabled = false;
            await syncEngine();
          }
          const i = config.value.proxies.findIndex((x) => x.name === p.name);
          if (i >= 0 && config.value.proxies[i].remotePort) {
            // The lease times out on the platform if this fails; the tunnel goes either way.
            await waitingOn(p.name, '正在释放端口…', () => releasePort(i, true)).catch(() => {});
          }
          const j = config.value.proxies.findIndex((x) => x.name === p.name);
          if (j >= 0) config.value.proxies.splice(j, 1);
          await persistConfig(true);
          showToast('已删除隧道');
        } catch (e) {
          showError(e);
        } finally {
          endBusy();
        }
      }),
    );
  }

  function publicEndpoint(index: number): string | null {
    const p = config.value.proxies[index];
    const host = config.value.serverAddr.trim();
    if (!p || !p.remotePort || !host) return null;
    return `${host}:${p.remotePort}`;
  }

  async function copyEndpoint(index: number) {
    const endpoint = publicEndpoint(index);
    if (!endpoint) {
      showError(config.value.proxies[index]?.remotePort ? '服务器地址为空，请先在设置中填写服务器地址' : '尚未分配远程端口');
      return;
    }
    try {
      await writeClipboard(endpoint);
      showToast('已复制 ' + endpoint);
    } catch {
      showError('复制失败');
    }
  }

  function listLocalIps() {
    return invoke('list_local_ips');
  }

  function listListeningPorts() {
    return invoke('list_listening_ports');
  }

  // ---- settings ---------------------------------------------------------------------------

  /** The settings frpc reads only when it starts. */
  function frpcSettings(c: ClientConfig): string {
    return JSON.stringify([c.serverAddr.trim(), c.serverPort, c.token, c.frpcLogLevel]);
  }
  let appliedSettings = '';
  /** Saved settings the running frpc does not have yet. */
  const settingsStale = ref(false);

  async function save(): Promise<boolean> {
    const invalid = validateServerAddr(config.value.serverAddr);
    if (invalid) {
      showError(invalid);
      return false;
    }
    config.value.serverAddr = config.value.serverAddr.trim();
    beginBusy();
    try {
      await persistConfig(true);
      const stale = (running.value || nextAttemptAt.value != null) && frpcSettings(config.value) !== appliedSettings;
      settingsStale.value = stale;
      showToast(stale ? '配置已保存，frpc 下次启动时生效' : '配置已保存');
      return true;
    } catch (e) {
      showError(e);
      return false;
    } finally {
      endBusy();
    }
  }

  /** The tray's "重新连接": frpc started afresh with the tunnels that are on. */
  async function restartTunnels() {
    await serial(async () => {
      try {
        if (!config.value.proxies.some((p) => p.enabled)) return;
        if (running.value || nextAttemptAt.value != null) applyStatus(await invoke('stop_engine'));
        await syncEngine();
        showToast('已重新连接');
      } catch (e) {
        showError(e);
      }
    });
  }

  /** Restarts frpc with the saved settings at once. */
  async function applySettingsNow() {
    await serial(async () => {
      try {
        if (running.value || nextAttemptAt.value != null) applyStatus(await invoke('stop_engine'));
        await syncEngine();
        settingsStale.value = false;
        showToast('已按新设置重新启动 frpc');
      } catch (e) {
        showError(e);
      }
    });
  }

  /** A settings switch (日志自动换行, 绕过系统代理) saves at once, like every other switch. */
  async function toggleSetting(key: 'logWrap' | 'bypassProxy') {
    config.value[key] = !config.value[key];
    try {
      await persistConfig(true);
      const label = key === 'logWrap' ? '日志自动换行' : '绕过系统代理';
      showToast((config.value[key] ? '已开启' : '已关闭') + label);
    } catch (e) {
      config.value[key] = !config.value[key];
      showError(e);
    }
  }

  async function toggleAutostart() {
    const next = !config.value.autostart;
    try {
      await invoke('set_autostart_enabled', { enabled: next });
    } catch {
      return;
    }
    config.value.autostart = next;
    await persistConfig(true).catch(showError);
    showToast(next ? '已开启开机自启' : '已关闭开机自启');
  }

  function openWorkDir() {
    invoke('open_working_dir').catch(() => {});
  }

  function openWebsite() {
    try {
      appWindow.openUrl(WEBSITE_URL);
    } catch (e) {
      showError(e);
    }
  }

  // ---- messages and updates ---------------------------------------------------------------

  async function refreshAnnouncements() {
    clearTimeout(announcementsTimer);
    try {
      const list = await invoke('fetch_announcements');
      if (Array.isArray(list)) announcements.value = list;
      announcementsFailed.value = false;
    } catch {
      // The panel says the platform could not be reached; a later try may bring the list.
      announcementsFailed.value = true;
      announcementsTimer = setTimeout(() => void refreshAnnouncements(), ANNOUNCEMENT_RETRY_MS);
    }
  }

  async function checkUpdate(silent = false): Promise<UpdateInfo> {
    updateChecking.value = true;
    try {
      const info = (await invoke('check_app_update')) as unknown as UpdateInfo;
      updateInfo.value = info;
      if (!silent) {
        if (info.updateAvailable) showToast('有新版本 ' + (info.latest?.version ?? ''));
        else showToast(info.message || '已是最新版本');
      }
      return info;
    } catch (e) {
      if (!silent) showError(e);
      throw e;
    } finally {
      updateChecking.value = false;
    }
  }

  async function applyUpdate(): Promise<string> {
    updateApplying.value = true;
    otaProgress.value = { stage: 'start', downloaded: 0, total: 1, percent: 0, message: '正在准备更新…' };
    try {
      const text = await invoke('apply_app_update');
      showToast(String(text));
      return text;
    } catch (e) {
      otaProgress.value = null;
      showError(e);
      throw e;
    } finally {
      updateApplying.value = false;
    }
  }

  return {
    tunnels,
    nextAttemptAt,
    attempts,
    history,
    notices,
    tunnelReports,
    pending,
    announcementsFailed,
    engineView,
    settingsStale,
    showError,
    dismissNotice,
    retryNow,
    resumeTunnels,
    refreshTunnels,
    applySettingsNow,
    restartTunnels,
    toggleSetting,
    config,
    status,
    pid,
    logs,
    lastError,
    frpcPath,
    workingDir,
    busy,
    toast,
    appVersion,
    announcements,
    updateInfo,
    otaProgress,
    updateChecking,
    updateApplying,
    running,
    init,
    dispose,
    showToast,
    setTheme,
    syncTheme,
    save,
    toggleAutostart,
    openWorkDir,
    openWebsite,
    createProxy,
    toggleProxy,
    updateProxy,
    removeProxy,
    copyEndpoint,
    publicEndpoint,
    listLocalIps,
    listListeningPorts,
    stopEngine,
    refreshAnnouncements,
    checkUpdate,
    applyUpdate,
    persistConfig,
    applyStatus,
    syncEngine,
    allocatePort,
    releasePort,
  };
});

export type EngineStore = ReturnType<typeof useEngineStore>;
export type { ProxyRule };
