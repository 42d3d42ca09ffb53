import { defineStore } from 'pinia';
import { invoke } from '../bridge';
import { normalizeConfig } from '../lib/config';
import type { EngineStatus, WireClientConfig } from '../lib/types';
import { useEngineStore } from './engine';
import { useMessagesStore } from './messages';
import { useSettingsStore } from './settings';
import { useTunnelsStore } from './tunnels';
import { useUiStore } from './ui';

/** The page's life: the start-up load that fills every store, and the end that releases them. */
export const useSessionStore = defineStore('session', () => {
  /**
   * The start-up load. Resolves false when the core could not be read; the window then keeps its initial values.
   * The page starts nothing: the host brought the tunnels saved as on up at launch, and the page shows what runs.
   */
  async function init(): Promise<boolean> {
    const ui = useUiStore();
    const engine = useEngineStore();
    const tunnels = useTunnelsStore();
    const settings = useSettingsStore();
    const messages = useMessagesStore();
    let loaded: [WireClientConfig, EngineStatus, boolean, string, string];
    // Before the load, so a save that happens meanwhile is not missed.
    tunnels.subscribe();
    try {
      loaded = (await Promise.all([
        invoke('get_config'),
        invoke('get_engine_status'),
        invoke('get_autostart_enabled'),
        invoke('get_working_dir'),
        invoke('resolve_frpc_path').catch(() => ''),
      ])) as unknown as typeof loaded;
    } catch (e) {
      // The window keeps its initial values; the reason (a configuration file refused, say) stays
      // on screen, or the user would edit tunnels that can never be saved without knowing why.
      ui.showError(e);
      return false;
    }
    const [cfg, st, autostart, dir, path] = loaded;
    const next = normalizeConfig(cfg);
    next.autostart = autostart === true;
    tunnels.takeLoaded(next);
    // The words first, so whatever is said from here on is in the chosen language.
    await settings.startLanguage();
    engine.loadStatus(st);
    ui.workingDir = dir ?? '';
    if (path) engine.frpcPath = path;
    if (next.apiBase !== cfg.apiBase) {
      await tunnels.saveSettings({ apiBase: next.apiBase }).catch(() => {});
    }

    // A file that cannot be read stays as it is; the window says which and why, and offers the
    // ways out, instead of showing the factory tunnels as if they were the user's.
    await tunnels.checkProblem();

    settings.startTheme();
    engine.subscribe();
    messages.subscribe();

    await messages.loadAppVersion();

    void engine.refreshTunnels();
    void messages.refreshAnnouncements();
    messages.checkUpdate(true).catch(() => {});
    return true;
  }

  function dispose() {
    useEngineStore().dispose();
    useTunnelsStore().dispose();
    useMessagesStore().dispose();
    useSettingsStore().dispose();
    useUiStore().dispose();
  }

  return { init, dispose };
});
