import { defineStore } from 'pinia';
import { ref } from 'vue';
import { invoke } from '../bridge';
import { frpcSettings } from '../lib/config';
import { applyTheme, watchColorScheme } from '../lib/theme';
import type { ThemeMode } from '../lib/types';
import { useEngineStore } from './engine';
import { useTunnelsStore, validateServerAddr } from './tunnels';
import { useUiStore } from './ui';

const SETTING_LABEL = { logWrap: '日志自动换行', bypassProxy: '绕过系统代理', desktopAlerts: '隧道状态通知' } as const;

const THEME_TOAST: Record<ThemeMode, string> = {
  system: '主题：跟随系统',
  dark: '主题：深色',
  light: '主题：浅色',
};

/**
 * The saved settings: the server and platform fields, the window's preferences (theme, log wrap,
 * proxy bypass, desktop alerts, autostart) and whether the running frpc has what was saved. They live in the
 * configuration's working copy, which the tunnels store holds and saves.
 */
export const useSettingsStore = defineStore('settings', () => {
  const ui = useUiStore();
  const engine = useEngineStore();
  const tunnels = useTunnelsStore();

  /** Saved settings the running frpc does not have yet. */
  const settingsStale = ref(false);
  let stopSchemeWatch: (() => void) | null = null;

  function syncTheme() {
    applyTheme(tunnels.config.theme);
  }

  /** Applies the saved theme and follows the OS from now on while the mode says so. */
  function startTheme() {
    syncTheme();
    stopSchemeWatch?.();
    stopSchemeWatch = watchColorScheme(() => {
      if (tunnels.config.theme === 'system') syncTheme();
    });
  }

  async function setTheme(mode: ThemeMode) {
    tunnels.config.theme = mode;
    applyTheme(mode);
    try {
      await tunnels.persistConfig(true);
      ui.showToast(THEME_TOAST[mode]);
    } catch (e) {
      ui.showError(e);
    }
  }

  /** A settings switch (日志自动换行, 绕过系统代理, 隧道状态通知) saves at once, like every other switch. */
  async function toggleSetting(key: keyof typeof SETTING_LABEL) {
    tunnels.config[key] = !tunnels.config[key];
    try {
      await tunnels.persistConfig(true);
      ui.showToast((tunnels.config[key] ? '已开启' : '已关闭') + SETTING_LABEL[key]);
    } catch (e) {
      tunnels.config[key] = !tunnels.config[key];
      ui.showError(e);
    }
  }

  async function toggleAutostart() {
    const next = !tunnels.config.autostart;
    try {
      await invoke('set_autostart_enabled', { enabled: next });
    } catch {
      return;
    }
    tunnels.config.autostart = next;
    await tunnels.persistConfig(true).catch(ui.showError);
    ui.showToast(next ? '已开启开机自启' : '已关闭开机自启');
  }

  /** Saves the settings form; false when the server address was refused or the save failed. */
  async function save(): Promise<boolean> {
    const config = tunnels.config;
    const invalid = validateServerAddr(config.serverAddr);
    if (invalid) {
      ui.showError(invalid);
      return false;
    }
    config.serverAddr = config.serverAddr.trim();
    return tunnels.whileBusy(async () => {
      try {
        await tunnels.persistConfig(true);
        const stale = engine.active && frpcSettings(tunnels.config) !== tunnels.frpcStartedWith;
        settingsStale.value = stale;
        ui.showToast(stale ? '配置已保存，frpc 下次启动时生效' : '配置已保存');
        return true;
      } catch (e) {
        ui.showError(e);
        return false;
      }
    });
  }

  /** Restarts frpc with the saved settings at once. */
  async function applySettingsNow() {
    try {
      await tunnels.reconnectInTurn();
      settingsStale.value = false;
      ui.showToast('已按新设置重新启动 frpc');
    } catch (e) {
      ui.showError(e);
    }
  }

  function dispose() {
    stopSchemeWatch?.();
    stopSchemeWatch = null;
  }

  return {
    settingsStale,
    syncTheme,
    startTheme,
    setTheme,
    toggleSetting,
    toggleAutostart,
    save,
    applySettingsNow,
    dispose,
  };
});
