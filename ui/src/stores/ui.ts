import { defineStore } from 'pinia';
import { ref, watchEffect } from 'vue';
import { appWindow, invoke } from '../bridge';
import { explainError, type ExplainedError } from '../lib/errors';
import { applyTheme, watchColorScheme } from '../lib/theme';
import type { ThemeMode } from '../lib/types';
import { useTunnelsStore } from './tunnels';

export const TOAST_MS = 2400;
export const WEBSITE_URL: string = __TOVRA_WEBSITE_URL__;

const THEME_TOAST: Record<ThemeMode, string> = {
  system: '主题：跟随系统',
  dark: '主题：深色',
  light: '主题：浅色',
};

const SETTING_LABEL = { logWrap: '日志自动换行', bypassProxy: '绕过系统代理', desktopAlerts: '隧道状态通知' } as const;

/** A failure kept on screen until the user dismisses it or its cause is gone. */
export interface Notice {
  id: number;
  error: ExplainedError;
  /** What the notice is about: a second notice about the same thing replaces the first. */
  key: string;
  /** True once what the notice is about no longer holds (the tunnel runs, say). */
  gone?: () => boolean;
}

export interface NoticeOptions {
  key?: string;
  gone?: () => boolean;
}

/**
 * What the window tells the user (the passing toast, the failures kept on screen) and the
 * preferences that shape the window itself. The preferences are saved with the configuration,
 * which the tunnels store owns.
 */
export const useUiStore = defineStore('ui', () => {
  const toast = ref('');
  const notices = ref<Notice[]>([]);
  const workingDir = ref('');

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  let noticeId = 1;
  let stopSchemeWatch: (() => void) | null = null;

  function showToast(text: string) {
    toast.value = text;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.value = '';
    }, TOAST_MS);
  }

  /**
   * Keeps an error on screen until dismissed or, given `gone`, until its cause is over. A notice
   * about the same thing (`key`, else the same text) takes the place of the one already shown.
   */
  function showError(e: unknown, opts: NoticeOptions = {}) {
    const error = explainError(e);
    const key = opts.key ?? 'text:' + error.original;
    const notice: Notice = { id: noticeId++, error, key, gone: opts.gone };
    if (notice.gone?.()) return;
    const at = notices.value.findIndex((n) => n.key === key || n.error.original === error.original);
    if (at < 0) notices.value = [...notices.value, notice];
    else notices.value = notices.value.map((n, i) => (i === at ? { ...notice, id: n.id } : n));
  }

  function dismissNotice(id: number) {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

  /** Closes the newest notice; false when there was none. */
  function dismissLatest(): boolean {
    if (!notices.value.length) return false;
    notices.value = notices.value.slice(0, -1);
    return true;
  }

  // A notice whose cause has passed would only mislead ("未能开启" beside a running row).
  watchEffect(() => {
    const stale = notices.value.filter((n) => n.gone?.());
    if (stale.length) notices.value = notices.value.filter((n) => !stale.includes(n));
  });

  // ---- preferences ---------------------------------------------------------------------------

  function syncTheme() {
    applyTheme(useTunnelsStore().config.theme);
  }

  /** Applies the saved theme and follows the OS from now on while the mode says so. */
  function startTheme() {
    syncTheme();
    stopSchemeWatch?.();
    stopSchemeWatch = watchColorScheme(() => {
      if (useTunnelsStore().config.theme === 'system') syncTheme();
    });
  }

  async function setTheme(mode: ThemeMode) {
    const tunnels = useTunnelsStore();
    tunnels.config.theme = mode;
    applyTheme(mode);
    try {
      await tunnels.persistConfig(true);
      showToast(THEME_TOAST[mode]);
    } catch (e) {
      showError(e);
    }
  }

  /** A settings switch (日志自动换行, 绕过系统代理, 隧道状态通知) saves at once, like every other switch. */
  async function toggleSetting(key: keyof typeof SETTING_LABEL) {
    const tunnels = useTunnelsStore();
    tunnels.config[key] = !tunnels.config[key];
    try {
      await tunnels.persistConfig(true);
      showToast((tunnels.config[key] ? '已开启' : '已关闭') + SETTING_LABEL[key]);
    } catch (e) {
      tunnels.config[key] = !tunnels.config[key];
      showError(e);
    }
  }

  async function toggleAutostart() {
    const tunnels = useTunnelsStore();
    const next = !tunnels.config.autostart;
    try {
      await invoke('set_autostart_enabled', { enabled: next });
    } catch {
      return;
    }
    tunnels.config.autostart = next;
    await tunnels.persistConfig(true).catch(showError);
    showToast(next ? '已开启开机自启' : '已关闭开机自启');
  }

  function openWorkDir() {
    invoke('open_working_dir').catch(() => {});
  }

  /** The folder a user's own frpc belongs in (the program's, which is searched first). */
  function openFrpcFolder() {
    invoke('open_frpc_folder').catch(showError);
  }

  function openWebsite() {
    try {
      appWindow.openUrl(WEBSITE_URL);
    } catch (e) {
      showError(e);
    }
  }

  function dispose() {
    stopSchemeWatch?.();
    stopSchemeWatch = null;
    clearTimeout(toastTimer);
  }

  return {
    toast,
    notices,
    workingDir,
    showToast,
    showError,
    dismissNotice,
    dismissLatest,
    openFrpcFolder,
    syncTheme,
    startTheme,
    setTheme,
    toggleSetting,
    toggleAutostart,
    openWorkDir,
    openWebsite,
    dispose,
  };
});
