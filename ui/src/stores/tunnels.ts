import { defineStore } from 'pinia';
import { computed, ref, toRaw, watch } from 'vue';
import { appWindow, coreRejection, invoke, listen, type Unlisten } from '../bridge';
import { frpcSettings, initialConfig, normalizeConfig, portNumber } from '../lib/config';
import { writeClipboard } from '../lib/clipboard';
import { monoNow, rowView } from '../lib/tunnelState';
import { joinHostPort, webUrl } from '../lib/share';
import type { ClientConfig, ProxyRule } from '../lib/types';
import type { ConfigProblem, SettingsFields, TunnelFields } from '../bridge/contract';
import { useEngineStore } from './engine';
import { t as tr } from '../i18n';
import { useUiStore } from './ui';

/** How long a switch waits for frpc's word on the tunnel before saying it is still connecting. */
export const SWITCH_VERDICT_MS = 15000;

/**
 * A tunnel as this window knows it while it runs. It lives in memory only: the file and the core
 * address tunnels by position, which this turns into at the moment of each call.
 */
export type TunnelId = number;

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
  if (!t) return tr('store.serverEmpty');
  const ipv4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
  if (ipv4) return ipv4.slice(1).every((n) => Number(n) <= 255) ? null : tr('store.serverBadIp');
  if (/^[0-9a-f:]+$/i.test(t) && (t.match(/:/g) ?? []).length >= 2) return null;
  if (/:\d*$/.test(t)) return tr('store.serverWithPort');
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return tr('store.serverWithScheme');
  const label = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/i;
  if (t.length > 253 || !t.split('.').every((l) => label.test(l))) return tr('store.serverBadHost');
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
  if (!name) return tr('store.nameEmpty');
  if (others.some((o) => String(o.name ?? '').trim() === name)) return tr('store.nameTaken', { name });
  if (!String(p.localIp ?? '').trim()) return tr('store.localIpEmpty');
  const port = portNumber(p.localPort);
  if (!Number.isInteger(port) || port < 1 || port > 65535) return tr('store.localPortBad');
  return null;
}

/**
 * The configuration as the core last saved it, and the intents that change it. The core owns the
 * record: every change is sent as an intent (create, update, delete or switch a tunnel, save
 * settings fields), and the saved record comes back, in the answer and in config://changed to every
 * page. Only the forms being edited live here apart from it.
 */
export const useTunnelsStore = defineStore('tunnels', () => {
  const ui = useUiStore();
  const engine = useEngineStore();

  const config = ref<ClientConfig>(initialConfig());
  const busy = ref(false);
  /** What the tunnel operation under way waits for, by tunnel; shown on its row. */
  const pending = ref<Record<TunnelId, string>>({});
  /** The settings (see frpcSettings) the running frpc was started with. */
  const frpcStartedWith = ref('');
  // The server frpc was last started with; while it runs, that is the one in use, whatever the
  // settings say since.
  const appliedServer = ref({ host: '', port: 0 });
  function markApplied(c: ClientConfig) {
    frpcStartedWith.value = frpcSettings(c);
    appliedServer.value = { host: c.serverAddr.trim(), port: c.serverPort };
  }
  const serverInUse = computed(() =>
    engine.active && appliedServer.value.host ? appliedServer.value : { host: config.value.serverAddr.trim(), port: config.value.serverPort },
  );

  // Identifiers sit beside the rules rather than in them, so no copy of a rule (the file, a
  // command's arguments) ever carries one.
  const idOfRule = new WeakMap<object, TunnelId>();
  let nextId = 1;

  function idOf(p: ProxyRule): TunnelId {
    const raw = toRaw(p);
    let id = idOfRule.get(raw);
    if (id === undefined) {
      id = nextId++;
      idOfRule.set(raw, id);
    }
    return id;
  }

  /** The identifiers of the tunnels, in the order of the list. */
  const ids = computed(() => config.value.proxies.map(idOf));

  function indexOf(id: TunnelId): number {
    return ids.value.indexOf(id);
  }

  function tunnel(id: TunnelId): ProxyRule | undefined {
    return config.value.proxies[indexOf(id)];
  }

  /** The newest revision of the saved configuration this page holds (0: none announced yet). */
  const revision = ref(0);
  /** Why the saved configuration cannot be used, or null; saves are refused while it stands. */
  const problem = ref<ConfigProblem | null>(null);

  /**
   * Takes a saved configuration. Each tunnel keeps its identifier (so an open editor or a pending
   * switch stays on it) when it is found again: by its lease, else by its name, else at the place
   * it had when only its fields changed.
   */
  function adopt(answer: ClientConfig) {
    const next = normalizeConfig(answer);
    const before = config.value.proxies;
    const taken = new Set<ProxyRule>();
    const claim = (p: ProxyRule | undefined, rule: ProxyRule) => {
      if (!p || taken.has(p)) return false;
      taken.add(p);
      idOfRule.set(rule, idOf(p));
      return true;
    };
    next.proxies.forEach((rule) => {
      if (rule.leaseId && claim(before.find((p) => p.leaseId === rule.leaseId && !taken.has(p)), rule)) return;
      claim(before.find((p) => p.name === rule.name && !taken.has(p)), rule);
    });
    if (next.proxies.length === before.length) {
      next.proxies.forEach((rule, i) => {
        if (!idOfRule.has(rule)) claim(before[i], rule);
      });
    }
    config.value = next;
  }

  /** A record announced by the core after a save; an announcement older than what is held is dropped. */
  function adoptChanged(change: { revision: number; config: ClientConfig }) {
    if (change.revision <= revision.value) return;
    revision.value = change.revision;
    adopt(change.config);
    // Only a usable file is saved (or reloaded): whatever was wrong with it is over.
    problem.value = null;
  }

  let unlisten: Unlisten | null = null;
  // A file mended by hand in an editor is noticed when the user comes back to the window.
  const onFocus = () => {
    if (problem.value) void checkProblem();
  };
  /** Follows the saved configuration from now on, whoever saves it (this page, another, the core). */
  function subscribe() {
    dispose();
    unlisten = listen('config://changed', (change) => adoptChanged(change as unknown as { revision: number; config: ClientConfig }));
    window.addEventListener('focus', onFocus);
  }

  function dispose() {
    unlisten?.();
    unlisten = null;
    window.removeEventListener('focus', onFocus);
  }

  /** Asks the core whether the stored file can be used; the warning stays while it cannot. */
  async function checkProblem() {
    try {
      problem.value = (await invoke('get_config_problem')) ?? null;
    } catch {
      // Without an answer the warning shown stays as it is.
    }
  }

  // Runs `work` with the tunnel controls locked. A settings save may run while a tunnel operation
  // holds `busy`; counting keeps them locked until the last of them ends instead of the first.
  let busyDepth = 0;
  async function whileBusy<T>(work: () => Promise<T>): Promise<T> {
    busyDepth += 1;
    busy.value = true;
    try {
      return await work();
    } finally {
      busyDepth -= 1;
      busy.value = busyDepth > 0;
    }
  }

  /** Saves settings fields in the core; the saved record is taken from its answer. */
  async function saveSettings(fields: SettingsFields) {
    adopt((await invoke('save_settings', { settings: JSON.parse(JSON.stringify(fields)) })) as unknown as ClientConfig);
  }

  /** Takes the configuration loaded at start-up (unless an announcement already brought a newer one). */
  function takeLoaded(next: ClientConfig) {
    if (revision.value === 0) config.value = next;
    markApplied(config.value);
  }

  // ---- a stored file that cannot be used ------------------------------------------------------

  /** 恢复: the last saved configuration back in the file's place (the file is kept beside it). */
  async function restoreConfig() {
    try {
      adopt((await invoke('restore_config')) as unknown as ClientConfig);
      await checkProblem();
      ui.showToast(tr('store.restored'));
    } catch (e) {
      ui.showError(e);
    }
  }

  /** 使用默认配置: starts over (the file is kept beside it). */
  async function resetConfig() {
    try {
      adopt((await invoke('reset_config')) as unknown as ClientConfig);
      await checkProblem();
      ui.showToast(tr('store.resetDone'));
    } catch (e) {
      ui.showError(e);
    }
  }

  /** 打开文件: the file in the system's editor, to mend by hand. */
  function openConfigFile() {
    invoke('open_config_file').catch(ui.showError);
  }

  /** The first change of the tunnel's row to a settled state, or null when none came in `ms`. */
  function waitForVerdict(id: TunnelId, ms: number): Promise<ReturnType<typeof rowView> | null> {
    return new Promise((resolve) => {
      const settled = () => {
        const p = tunnel(id);
        if (!p || !p.enabled) return null;
        const v = rowView(p, engine.engineView, engine.tunnelByName, monoNow(), engine.tunnelReports);
        return v.state === 'connecting' ? null : v;
      };
      const first = settled();
      if (first) return resolve(first);
      const stop = watch([() => engine.engineView, () => engine.tunnels, () => config.value.proxies], () => {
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
  async function reportSwitchOn(id: TunnelId, name: string) {
    const v = await waitForVerdict(id, SWITCH_VERDICT_MS);
    if (!v) ui.showToast(tr('store.connecting', { name }));
    else if (v.state === 'running') ui.showToast(tr('store.switchedOn', { name }));
    else reportFailure(id, name, v);
  }

  /**
   * Why a tunnel did not come up, on screen until it runs, is switched off or deleted. A reason
   * that is the engine's (the server cannot be reached, say) is one notice however many tunnels
   * it holds back, and goes once frpc is connected.
   */
  function reportFailure(id: TunnelId, name: string, v: ReturnType<typeof rowView>) {
    const engineWide = !!v.cause && v.cause === engine.lastErrorCause;
    const settled = () => {
      const p = tunnel(id);
      if (!p || !p.enabled) return true;
      return rowView(p, engine.engineView, engine.tunnelByName, monoNow(), engine.tunnelReports).state === 'running';
    };
    ui.showError(coreRejection(tr('store.notStarted', { name, reason: v.reason ?? v.label }), v.cause), {
      key: engineWide ? 'engine:' + v.cause : 'tunnel:' + String(id),
      gone: engineWide ? () => engine.status === 'connected' || !config.value.proxies.some((p) => p.enabled) : settled,
      target: id,
    });
  }

  // Tunnel operations run one after another (each may replace the working copy with a platform
  // answer), but the window stays usable meanwhile: only the row concerned shows what it waits for.
  let queue: Promise<unknown> = Promise.resolve();
  function serial<T>(op: () => Promise<T>): Promise<T> {
    const run = queue.then(op, op);
    queue = run.catch(() => {});
    return run;
  }

  /** Shows `text` on the tunnel's row while `op` runs; an outer wait shows again once it ends. */
  async function waitingOn<T>(id: TunnelId, text: string, op: () => Promise<T>): Promise<T> {
    const outer = pending.value[id];
    pending.value = { ...pending.value, [id]: text };
    try {
      return await op();
    } finally {
      const next = { ...pending.value };
      if (outer === undefined) delete next[id];
      else next[id] = outer;
      pending.value = next;
    }
  }

  // ---- engine and ports -------------------------------------------------------------------

  /**
   * Runs a core operation that answers the saved configuration and takes that answer. On a
   * failure the core may still have saved a change (a switch-on that failed is saved as off),
   * so the saved configuration is read back before the error goes on.
   */
  async function fromCore(op: () => Promise<unknown>) {
    try {
      adopt((await op()) as ClientConfig);
    } catch (e) {
      try {
        adopt((await invoke('get_config')) as unknown as ClientConfig);
      } catch {
        // The working copy stays; the first error is the one to show.
      }
      throw e;
    } finally {
      await readEngine();
    }
  }

  /**
   * The engine's state after an operation: its events may reach the page after the answer, and
   * a switch judged on the state from before would read a starting frpc as stopped.
   */
  async function readEngine() {
    try {
      engine.applyStatus(await invoke('get_engine_status'));
    } catch {
      // The events bring it.
    }
  }

  /** Switches the tunnel in the core, which leases, saves and brings frpc to it. */
  async function setEnabled(id: TunnelId, enabled: boolean) {
    const fresh = !engine.active;
    await fromCore(() => invoke('set_tunnel_enabled', { proxyIndex: indexOf(id), enabled }));
    // A frpc started by this switch reads the saved settings.
    if (fresh) markApplied(config.value);
  }

  /** frpc started afresh by the core with the saved tunnels that are on. */
  async function reconnect() {
    await fromCore(() => invoke('reconnect_tunnels'));
    markApplied(config.value);
  }

  // ---- tunnel operations ------------------------------------------------------------------

  async function toggleProxy(id: TunnelId) {
    const p = tunnel(id);
    if (!p || pending.value[id] !== undefined) return;
    const name = p.name;
    const turningOn = !p.enabled;
    if (turningOn && (!String(p.name ?? '').trim() || !String(p.localIp ?? '').trim() || !portNumber(p.localPort))) {
      ui.showError(tr('store.incomplete'));
      return;
    }
    // The switch shows the wish at once; the core's answer (or the saved state after a
    // failure) settles it.
    p.enabled = turningOn;
    if (turningOn) engine.forgetReport(name);
    let ok = false;
    if (turningOn) cancelling.delete(id);
    await waitingOn(id, tr(turningOn ? 'store.turningOn' : 'store.turningOff'), () =>
      serial(() =>
        whileBusy(async () => {
          try {
            // An operation before this one may have moved the tunnel: it is addressed as it
            // stands now.
            if (!tunnel(id)) return;
            await setEnabled(id, turningOn);
            ok = true;
          } catch (e) {
            // Called off by the user while it waited on the platform: that is no failure.
            if (turningOn && cancelling.has(id)) ui.showToast(tr('store.switchCancelled', { name }));
            else ui.showError(e);
          } finally {
            cancelling.delete(id);
          }
        }),
      ),
    );
    if (!ok) return;
    if (turningOn) void reportSwitchOn(id, name);
    else ui.showToast(tr('store.switchedOff', { name }));
  }

  /** The tunnels whose switch-on the user called off while it waited. */
  const cancelling = new Set<TunnelId>();

  /** 取消 on a switch that waits (on the platform, say): the core stops waiting and leaves it off. */
  async function cancelSwitch(id: TunnelId) {
    if (pending.value[id] === undefined) return;
    cancelling.add(id);
    try {
      await invoke('cancel_tunnel_switch');
    } catch (e) {
      cancelling.delete(id);
      ui.showError(e);
    }
  }

  /**
   * 换一个端口 for a tunnel whose public port something else holds on the server: the core leases a
   * new port, gives the old one back and switches the tunnel on with it.
   */
  async function changePort(id: TunnelId) {
    const p = tunnel(id);
    if (!p || pending.value[id] !== undefined) return;
    const name = p.name;
    engine.forgetReport(name);
    let ok = false;
    cancelling.delete(id);
    await waitingOn(id, tr('store.changingPort'), () =>
      serial(() =>
        whileBusy(async () => {
          try {
            if (!tunnel(id)) return;
            const fresh = !engine.active;
            await fromCore(() => invoke('change_tunnel_port', { proxyIndex: indexOf(id) }));
            if (fresh) markApplied(config.value);
            ok = true;
          } catch (e) {
            if (cancelling.has(id)) ui.showToast(tr('store.switchCancelled', { name }));
            else ui.showError(e);
          } finally {
            cancelling.delete(id);
          }
        }),
      ),
    );
    if (!ok) return;
    const now = tunnel(id);
    ui.showToast(tr('store.portChanged', { name: now?.name ?? name, port: now?.remotePort ?? '' }));
    void reportSwitchOn(id, now?.name ?? name);
  }

  /** The fields of a tunnel as the core takes them. */
  function fieldsOf(p: { name: unknown; type: unknown; localIp: unknown; localPort: unknown; remark?: unknown }): TunnelFields {
    return {
      name: String(p.name ?? '').trim(),
      type: String(p.type ?? '') || 'tcp',
      localIp: String(p.localIp ?? '').trim(),
      localPort: portNumber(p.localPort),
      remark: String(p.remark ?? '').trim(),
    };
  }

  /** Creates a tunnel in the core, which leases its public port; resolves to its identifier, rejects when nothing was created. */
  async function createProxy(form: ProxyForm): Promise<TunnelId> {
    const invalid = validateProxy(form, config.value.proxies);
    if (invalid) {
      ui.showError(invalid);
      throw new Error(invalid);
    }
    return serial(() =>
      whileBusy(async () => {
        const fields = fieldsOf(form);
        try {
          await fromCore(() => invoke('create_tunnel', { tunnel: fields }));
        } catch (e) {
          ui.showError(e);
          throw e;
        }
        // The core appends it; a platform may have renamed it.
        const created = config.value.proxies[config.value.proxies.length - 1];
        const id = idOf(created);
        ui.showToast(tr('store.created', { port: created?.remotePort ?? '' }));
        return id;
      }),
    );
  }

  /** The editor's 保存修改 with the edited fields; resolves true when the tunnel was saved. */
  async function updateProxy(id: TunnelId, edit?: ProxyForm): Promise<boolean> {
    const p = tunnel(id);
    if (!p) return false;
    const fields = fieldsOf(edit ?? p);
    const invalid = validateProxy(fields, config.value.proxies.filter((x) => x !== p));
    if (invalid) {
      ui.showError(invalid);
      return false;
    }
    return serial(() =>
      whileBusy(async () => {
        try {
          const cur = tunnel(id);
          if (!cur) return false;
          const on = cur.enabled;
          await waitingOn(id, tr(on ? 'store.syncing' : 'store.saving'), () =>
            fromCore(() => invoke('update_tunnel', { proxyIndex: indexOf(id), tunnel: fields })),
          );
          ui.showToast(tr(on ? 'store.savedSynced' : 'store.tunnelSaved'));
          return true;
        } catch (e) {
          ui.showError(e);
          return false;
        }
      }),
    );
  }

  async function removeProxy(id: TunnelId) {
    if (!tunnel(id)) return;
    await serial(() =>
      waitingOn(id, tr('store.deleting'), () =>
        whileBusy(async () => {
          try {
            if (!tunnel(id)) return;
            // The core takes it out of frpc, then the list, and gives its port back.
            await fromCore(() => invoke('delete_tunnel', { proxyIndex: indexOf(id) }));
            ui.showToast(tr('store.deleted'));
          } catch (e) {
            ui.showError(e);
          }
        }),
      ),
    );
  }

  /** `server:port` where the tunnel is reached from outside, on the server in use. */
  function publicEndpoint(id: TunnelId): string | null {
    const p = tunnel(id);
    const host = serverInUse.value.host;
    if (!p || !p.remotePort || !host) return null;
    return joinHostPort(host, p.remotePort);
  }

  /** The address a browser opens, for a web tunnel; null for any other. */
  function publicUrl(id: TunnelId): string | null {
    const p = tunnel(id);
    return p ? webUrl(p, serverInUse.value.host) : null;
  }

  function openPublicUrl(id: TunnelId) {
    const url = publicUrl(id);
    if (!url) return;
    try {
      appWindow.openUrl(url);
    } catch (e) {
      ui.showError(e);
    }
  }

  async function copyEndpoint(id: TunnelId) {
    const endpoint = publicEndpoint(id);
    if (!endpoint) {
      ui.showError(tr(tunnel(id)?.remotePort ? 'store.noServer' : 'store.noPort'));
      return;
    }
    try {
      await writeClipboard(endpoint);
      ui.showToast(tr('store.copiedAddress', { address: endpoint }));
    } catch {
      ui.showError(tr('store.copyFailed'));
    }
  }

  function listLocalIps() {
    return invoke('list_local_ips');
  }

  function listListeningPorts() {
    return invoke('list_listening_ports');
  }

  /** 重新连接 in the window: frpc started afresh with the saved tunnels, and the user told. */
  async function restartTunnels() {
    await serial(async () => {
      try {
        if (!config.value.proxies.some((p) => p.enabled)) return;
        await reconnect();
        ui.showToast(tr('store.reconnected'));
      } catch (e) {
        ui.showError(e);
      }
    });
  }

  /** Starts frpc afresh with the saved tunnels, in turn with the other tunnel operations. */
  function reconnectInTurn() {
    return serial(() => reconnect());
  }

  return {
    config,
    busy,
    pending,
    frpcStartedWith,
    ids,
    idOf,
    indexOf,
    tunnel,
    revision,
    problem,
    takeLoaded,
    subscribe,
    dispose,
    checkProblem,
    restoreConfig,
    resetConfig,
    openConfigFile,
    whileBusy,
    saveSettings,
    toggleProxy,
    createProxy,
    updateProxy,
    removeProxy,
    serverInUse,
    publicEndpoint,
    publicUrl,
    openPublicUrl,
    copyEndpoint,
    listLocalIps,
    listListeningPorts,
    restartTunnels,
    reconnectInTurn,
    changePort,
    cancelSwitch,
  };
});

export type { ProxyRule };
