import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { appWindow, errorText, invoke, listen, type Unlisten } from '../bridge';
import { EVENT_LOG, EVENT_OTA_PROGRESS, EVENT_STATUS } from '../bridge/contract';
import { initialConfig, normalizeConfig, normalizeProxy, portNumber } from '../lib/config';
import { applyTheme, watchColorScheme } from '../lib/theme';
import { writeClipboard } from '../lib/clipboard';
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
export const LOG_LIMIT = 500;
export const WEBSITE_URL: string = __TOVRA_WEBSITE_URL__;

const THEME_TOAST: Record<ThemeMode, string> = {
  system: '主题：跟随系统',
  dark: '主题：深色',
  light: '主题：浅色',
};

export interface ProxyForm {
  name: string;
  type: string;
  localIp: string;
  localPort: number | string | null;
  remark: string;
}

/** The first validation message a tunnel's local side fails, or null when it is complete. */
export function validateProxy(p: { name: unknown; localIp: unknown; localPort: unknown }): string | null {
  if (!String(p.name ?? '').trim()) return '请填写隧道名称';
  if (!String(p.localIp ?? '').trim()) return '请填写本地 IP';
  const port = portNumber(p.localPort);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return '请填写有效的本地端口';
  return null;
}

export const useEngineStore = defineStore('engine', () => {
  const config = ref<ClientConfig>(initialConfig());
  const status = ref<EngineState>('stopped');
  const pid = ref<number | null>(null);
  const logs = ref<string[]>([]);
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

  const running = computed(() => status.value === 'starting' || status.value === 'connected');

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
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

  function applyStatus(s: EngineStatus) {
    status.value = s.status;
    pid.value = s.pid ?? null;
    lastError.value = s.lastError ?? null;
    frpcPath.value = s.frpcPath ?? null;
    logs.value = Array.isArray(s.logs) ? [...s.logs] : [];
  }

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
      showToast(errorText(e));
    }
  }

  function subscribe() {
    for (const u of unlisteners) u();
    unlisteners = [
      listen(EVENT_LOG, (line) => {
        const next = logs.value.concat(String(line));
        logs.value = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
      }),
      listen(EVENT_STATUS, (s) => {
        status.value = s.status;
        pid.value = s.pid ?? null;
        lastError.value = s.lastError ?? null;
        frpcPath.value = s.frpcPath ?? null;
        if (Array.isArray(s.logs) && s.logs.length > 0) logs.value = [...s.logs];
      }),
      listen(EVENT_OTA_PROGRESS, (p) => {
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
      loaded = await Promise.all([
        invoke('get_config'),
        invoke('get_engine_status'),
        invoke('get_autostart_enabled'),
        invoke('get_working_dir'),
        invoke('resolve_frpc_path').catch(() => ''),
      ]);
    } catch {
      return false;
    }
    const [cfg, st, autostart, dir, path] = loaded;
    const next = normalizeConfig(cfg);
    next.autostart = autostart === true;
    config.value = next;
    applyStatus(st);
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
  }

  // ---- engine and ports -------------------------------------------------------------------

  async function allocatePort(index: number, silent = true) {
    const reply = await invoke('allocate_remote_port', {
      config: plainConfig(),
      proxyIndex: index,
    });
    config.value = normalizeConfig(reply[0]);
    if (!silent) showToast('已分配远程端口 ' + (config.value.proxies[index]?.remotePort ?? ''));
  }

  async function releasePort(index: number, silent = true) {
    const reply = await invoke('release_remote_port', {
      config: plainConfig(),
      proxyIndex: index,
    });
    config.value = normalizeConfig(reply);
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
      if (p.enabled && !p.remotePort) await allocatePort(i, true);
    }
    if (running.value) applyStatus(await invoke('stop_engine'));
    applyStatus(await invoke('start_engine', { config: plainConfig() }));
  }

  /**
   * At launch, tunnels saved as on are brought up as if their switches had just been turned on
   * (same checks), so the switches never show "on" over an frpc that nobody started.
   */
  async function resumeTunnels() {
    const enabled = config.value.proxies.filter((p) => p.enabled);
    if (enabled.length === 0 || running.value || busy.value) return;
    if (enabled.some((p) => !String(p.name ?? '').trim() || !String(p.localIp ?? '').trim() || !portNumber(p.localPort))) {
      showToast('请先完善隧道信息');
      return;
    }
    beginBusy();
    try {
      await persistConfig(true);
      await syncEngine();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      endBusy();
    }
  }

  // ---- tunnel operations ------------------------------------------------------------------

  async function toggleProxy(index: number) {
    const p = config.value.proxies[index];
    if (!p || busy.value) return;
    const name = p.name;
    const turningOn = !p.enabled;
    if (turningOn && (!String(p.name ?? '').trim() || !String(p.localIp ?? '').trim() || !portNumber(p.localPort))) {
      showToast('请先完善隧道信息');
      return;
    }
    beginBusy();
    try {
      if (turningOn) {
        p.enabled = true;
        if (!p.remotePort) await allocatePort(index, true);
        await persistConfig(true);
        await syncEngine();
        showToast('已开启 ' + name);
      } else {
        p.enabled = false;
        await persistConfig(true);
        await syncEngine();
        showToast('已关闭 ' + name);
      }
    } catch (e) {
      const cur = config.value.proxies[index];
      if (cur) cur.enabled = false;
      showToast(errorText(e));
    } finally {
      endBusy();
    }
  }

  /** Appends a tunnel and leases its public port; resolves to its index, rejects when nothing was created. */
  async function createProxy(form: ProxyForm): Promise<number> {
    const invalid = validateProxy(form);
    if (invalid) {
      showToast(invalid);
      throw new Error(invalid);
    }
    beginBusy();
    try {
      config.value.proxies.push(
        normalizeProxy({
          name: form.name.trim(),
          type: form.type || 'tcp',
          localIp: form.localIp.trim(),
          localPort: portNumber(form.localPort),
          remotePort: 0,
          leaseId: '',
          enabled: false,
          remark: (form.remark ?? '').trim(),
        }),
      );
      const index = config.value.proxies.length - 1;
      try {
        await allocatePort(index, true);
        await persistConfig(true);
      } catch (e) {
        config.value.proxies.pop();
        showToast(errorText(e));
        throw e;
      }
      showToast('隧道已创建，端口 ' + config.value.proxies[index].remotePort);
      return index;
    } finally {
      endBusy();
    }
  }

  /** The editor's 保存修改; resolves true when the tunnel was saved. */
  async function updateProxy(index: number): Promise<boolean> {
    const p = config.value.proxies[index];
    if (!p) return false;
    const invalid = validateProxy(p);
    if (invalid) {
      showToast(invalid);
      return false;
    }
    beginBusy();
    try {
      p.name = p.name.trim();
      p.localIp = p.localIp.trim();
      p.remark = (p.remark ?? '').trim();
      p.localPort = portNumber(p.localPort);
      if (!p.type) p.type = 'tcp';
      await persistConfig(true);
      if (p.enabled) {
        await syncEngine();
        showToast('已保存并同步穿透');
      } else {
        showToast('隧道已保存');
      }
      return true;
    } catch (e) {
      showToast(errorText(e));
      return false;
    } finally {
      endBusy();
    }
  }

  async function removeProxy(index: number) {
    if (!config.value.proxies[index]) return;
    beginBusy();
    try {
      const p = config.value.proxies[index];
      if (p.enabled) {
        p.enabled = false;
        await syncEngine();
      }
      if (config.value.proxies[index].remotePort) {
        // The lease times out on the platform if this fails; the tunnel goes either way.
        await releasePort(index, true).catch(() => {});
      }
      config.value.proxies.splice(index, 1);
      await persistConfig(true);
      showToast('已删除隧道');
    } catch (e) {
      showToast(errorText(e));
    } finally {
      endBusy();
    }
  }

  function publicEndpoint(index: number): string | null {
    const p = config.value.proxies[index];
    if (!p || !p.remotePort) return null;
    return `${config.value.serverAddr}:${p.remotePort}`;
  }

  async function copyEndpoint(index: number) {
    const endpoint = publicEndpoint(index);
    if (!endpoint) {
      showToast('尚未分配远程端口');
      return;
    }
    try {
      await writeClipboard(endpoint);
      showToast('已复制 ' + endpoint);
    } catch {
      showToast('复制失败');
    }
  }

  function listLocalIps() {
    return invoke('list_local_ips');
  }

  function listListeningPorts() {
    return invoke('list_listening_ports');
  }

  // ---- settings ---------------------------------------------------------------------------

  async function save() {
    beginBusy();
    try {
      await persistConfig(false);
    } catch (e) {
      showToast(errorText(e));
    } finally {
      endBusy();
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
    await save();
    showToast(next ? '已开启开机自启' : '已关闭开机自启');
  }

  function openWorkDir() {
    invoke('open_working_dir').catch(() => {});
  }

  function openWebsite() {
    try {
      appWindow.openUrl(WEBSITE_URL);
    } catch (e) {
      showToast(errorText(e));
    }
  }

  // ---- messages and updates ---------------------------------------------------------------

  async function refreshAnnouncements() {
    try {
      const list = await invoke('fetch_announcements');
      if (Array.isArray(list)) announcements.value = list;
    } catch {
      // Announcements are optional; the panel simply stays empty.
    }
  }

  async function checkUpdate(silent = false): Promise<UpdateInfo> {
    updateChecking.value = true;
    try {
      const info = await invoke('check_app_update');
      updateInfo.value = info;
      if (!silent) {
        if (info.updateAvailable) showToast('有新版本 ' + (info.latest?.version ?? ''));
        else showToast(info.message || '已是最新版本');
      }
      return info;
    } catch (e) {
      if (!silent) showToast(errorText(e));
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
      showToast(errorText(e));
      throw e;
    } finally {
      updateApplying.value = false;
    }
  }

  return {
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
