import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { invoke } from '../bridge';
import { currentLanguage, isLanguage, languageForLocale, setLanguage as useLanguage, t, type Language } from '../i18n';
import { frpcSettings } from '../lib/config';
import { applyTheme, watchColorScheme } from '../lib/theme';
import type { ThemeMode } from '../lib/types';
import type { SettingsFields } from '../bridge/contract';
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
 * proxy bypass, desktop alerts, autostart) and whether the running frpc has what was saved. Each
 * change is sent to the core as the fields it changes; the saved record comes back.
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

  /**
   * Applies the saved theme and follows the OS from now on while the mode says so; a theme or a
   * language saved elsewhere (another page on the same core) is taken at once.
   */
  function startTheme() {
    syncTheme();
    stopSchemeWatch?.();
    const stopScheme = watchColorScheme(() => {
      if (tunnels.config.theme === 'system') syncTheme();
    });
    const stopSaved = watch(
      () => [tunnels.config.theme, tunnels.config.language] as const,
      ([theme, language]) => {
        applyTheme(theme);
        if (isLanguage(language) && language !== currentLanguage()) void useLanguage(language);
      },
    );
    stopSchemeWatch = () => {
      stopScheme();
      stopSaved();
    };
  }

  async function setTheme(mode: ThemeMode) {
    const before = tunnels.config.theme;
    applyTheme(mode);
    try {
      await tunnels.saveSettings({ theme: mode });
      ui.showToast(t(`settings.themeToast.${mode}`));
    } catch (e) {
      // Not saved (a file that cannot be read, say): the window shows what is saved.
      applyTheme(before);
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
    try {
      await useLanguage(language);
      await tunnels.saveSettings({ language });
      ui.showToast(t('settings.languageToast'));
    } catch (e) {
      if (isLanguage(before)) await useLanguage(before).catch(() => {});
      ui.showError(e);
    }
  }

  /** A settings switch (日志自动换行, 绕过系统代理, 隧道状态通知) saves at once, like every other switch. */
  async function toggleSetting(key: keyof typeof SETTING_LABEL) {
    const next = !tunnels.config[key];
    try {
      await tunnels.saveSettings({ [key]: next });
      ui.showToast(t(next ? 'settings.switchedOn' : 'settings.switchedOff', { setting: t(SETTING_LABEL[key]) }));
    } catch (e) {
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
    // The registration is what counts; the saved field follows it.
    tunnels.config.autostart = next;
    await tunnels.saveSettings({ autostart: next }).catch(ui.showError);
    tunnels.config.autostart = next;
    ui.showToast(t(next ? 'settings.autostartOn' : 'settings.autostartOff'));
  }

  /** Saves the settings form's fields; false when the server address was refused or the save failed. */
  async function save(fields: SettingsFields): Promise<boolean> {
    const invalid = validateServerAddr(String(fields.serverAddr ?? tunnels.config.serverAddr));
    if (invalid) {
      ui.showError(invalid);
      return false;
    }
    return tunnels.whileBusy(async () => {
      try {
        await tunnels.saveSettings(fields);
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
