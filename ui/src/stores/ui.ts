import { defineStore } from 'pinia';
import { ref } from 'vue';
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

/** A failure kept on screen until the user dismisses it. */
export interface Notice {
  id: number;
  error: ExplainedError;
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

  /** Keeps an error on screen until dismissed; the same text again is not shown twice. */
  function showError(e: unknown) {
    const error = explainError(e);
    if (notices.value.some((n) => n.error.original === error.original)) return;
    notices.value = [...notices.value, { id: noticeId++, error }];
  }

  function dismissNotice(id: number) {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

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

  /** A settings switch (日志自动换行, 绕过系统代理) saves at once, like every other switch. */
  async function toggleSetting(key: 'logWrap' | 'bypassProxy') {
    const tunnels = useTunnelsStore();
    tunnels.config[key] = !tunnels.config[key];
    try {
      await tunnels.persistConfig(true);
      const label = key === 'logWrap' ? '日志自动换行' : '绕过系统代理';
      showToast((tunnels.config[key] ? '已开启' : '已关闭') + label);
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
