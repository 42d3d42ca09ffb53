import { defineStore } from 'pinia';
import { ref } from 'vue';
import { invoke } from '../bridge';
import { isLanguage, languageForLocale, setLanguage as useLanguage, t, type Language } from '../i18n';
import { frpcSettings } from '../lib/config';
import { applyTheme, watchColorScheme } from '../lib/theme';
import type { ThemeMode } from '../lib/types';
import { useEngineStore } from './engine';
import { useTunnelsStore, validateServerAddr } from './tunnels';
import { useUiStore } from './ui';

const SETTING_LABEL = {
  logWrap: 'settings.logWrap',
  bypassProxy: 'settings.bypassProxy',
  desktopAlerts: 'settings.alerts',
  hideWindowAtLogon: 'settings.hideWindowAtLogon',
} as const;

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
      ui.showToast(t(`settings.themeToast.${mode}`));
    } catch (e) {
      ui.showError(e);
    }
  }

  /**
   * Speaks the saved language, or the system's while none is saved: the core knows the system's
   * (the page may be open in a browser with another language of its own).
   */
  async function startLanguage() {
    const saved = tunnels.config.language;
    if (isLanguage(saved)) return useLanguage(saved);
    const system = await invoke('get_system_language').catch(() => null);
    await useLanguage(isLanguage(system) ? system : languageForLocale(navigator.language));
  }

  /** The language chosen in Settings: saved at once and spoken at once, here and in the tray. */
  async function setLanguage(language: Language) {
    const before = tunnels.config.language;
    tunnels.config.language = language;
    try {
      await useLanguage(language);
      await tunnels.persistConfig(true);
      ui.showToast(t('settings.languageToast'));
    } catch (e) {
      tunnels.config.language = before;
      ui.showError(e);
    }
  }

  /** A settings switch (日志自动换行, 绕过系统代理, 隧道状态通知) saves at once, like every other switch. */
  async function toggleSetting(key: keyof typeof SETTING_LABEL) {
    tunnels.config[key] = !tunnels.config[key];
    try {
      await tunnels.persistConfig(true);
      ui.showToast(t(tunnels.config[key] ? 'settings.switchedOn' : 'settings.switchedOff', { setting: t(SETTING_LABEL[key]) }));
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
    ui.showToast(t(next ? 'settings.autostartOn' : 'settings.autostartOff'));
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
        ui.showToast(t(stale ? 'settings.savedStale' : 'settings.saved'));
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
      ui.showToast(t('settings.restarted'));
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
    startLanguage,
    setLanguage,
    setTheme,
    toggleSetting,
    toggleAutostart,
    save,
    applySettingsNow,
    dispose,
  };
});
