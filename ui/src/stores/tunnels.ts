import { defineStore } from 'pinia';
import { computed, ref, toRaw, watch } from 'vue';
import { appWindow, coreRejection, invoke } from '../bridge';
import { frpcSettings, initialConfig, normalizeConfig, normalizeProxy, portNumber } from '../lib/config';
import { writeClipboard } from '../lib/clipboard';
import { monoNow, rowView } from '../lib/tunnelState';
import { joinHostPort, webUrl } from '../lib/share';
import type { ClientConfig, ProxyRule } from '../lib/types';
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

/** The configuration (the working copy of what the core saves) and the operations on its tunnels. */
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

  /**
   * Takes a configuration the core answered for `sent` (its tunnels `sentRules`): its tunnels stand
   * in the same places as the ones sent, so each keeps its identifier. A setting the answer leaves
   * as it was sent keeps what the user has typed since, while the core was at work.
   */
  function adopt(answer: ClientConfig, sent: ClientConfig, sentRules: ProxyRule[]) {
    const next = normalizeConfig(answer);
    const fields = next as unknown as Record<string, unknown>;
    const before = sent as unknown as Record<string, unknown>;
    const now = config.value as unknown as Record<string, unknown>;
    for (const key of Object.keys(fields)) {
      if (key !== 'proxies' && JSON.stringify(fields[key]) === JSON.stringify(before[key])) fields[key] = now[key];
    }
    next.proxies.forEach((p, i) => {
      if (sentRules[i]) idOfRule.set(p, idOf(sentRules[i]));
    });
    config.value = next;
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

  /** The working copy as plain JSON, as the core receives it. */
  function plainConfig(): ClientConfig {
    return JSON.parse(JSON.stringify(config.value));
  }

  async function persistConfig(silent = true) {
    await invoke('save_client_config', { config: plainConfig() });
    if (!silent) ui.showToast(tr('store.saved'));
  }

  /** Takes the configuration loaded at start-up; a frpc already running was started with it. */
  function takeLoaded(next: ClientConfig) {
    config.value = next;
    markApplied(next);
  }

  /**
   * Tunnels saved as on are started at launch, so a switch never shows "on" over nothing
   * running. The core leases what is missing and switches off what it cannot start.
   */
  async function resumeTunnels() {
    if (engine.status !== 'stopped' || engine.nextAttemptAt != null) return;
    if (!config.value.proxies.some((p) => p.enabled)) return;
    await serial(async () => {
      try {
        await reconnect();
      } catch (e) {
        ui.showError(e);
      }
    });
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

  /** Leases a public port for the tunnel; the core answers with the whole configuration. */
  async function allocatePort(id: TunnelId, silent = true) {
    const sentRules = config.value.proxies.slice();
    const sent = plainConfig();
    const reply = await invoke('allocate_remote_port', { config: sent, proxyIndex: indexOf(id) });
    adopt(reply[0] as unknown as ClientConfig, sent, sentRules);
    if (!silent) ui.showToast(tr('store.portLeased', { port: tunnel(id)?.remotePort ?? '' }));
  }

  async function releasePort(id: TunnelId, silent = true) {
    const sentRules = config.value.proxies.slice();
    const sent = plainConfig();
    const reply = await invoke('release_remote_port', { config: sent, proxyIndex: indexOf(id) });
    adopt(reply as unknown as ClientConfig, sent, sentRules);
    if (!silent) ui.showToast(tr('store.portReleased'));
  }

  /**
   * Runs a core operation that answers the saved configuration and takes that answer. On a
   * failure the core may still have saved a change (a switch-on that failed is saved as off),
   * so the saved configuration is read back before the error goes on.
   */
  async function fromCore(op: () => Promise<unknown>) {
    const sentRules = config.value.proxies.slice();
    const sent = plainConfig();
    try {
      adopt((await op()) as ClientConfig, sent, sentRules);
    } catch (e) {
      try {
        adopt((await invoke('get_config')) as unknown as ClientConfig, sent, sentRules);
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
            ui.showError(e);
          }
        }),
      ),
    );
    if (!ok) return;
    if (turningOn) void reportSwitchOn(id, name);
    else ui.showToast(tr('store.switchedOff', { name }));
  }

  /** Appends a tunnel and leases its public port; resolves to its identifier, rejects when nothing was created. */
  async function createProxy(form: ProxyForm): Promise<TunnelId> {
    const invalid = validateProxy(form, config.value.proxies);
    if (invalid) {
      ui.showError(invalid);
      throw new Error(invalid);
    }
    return serial(() =>
      whileBusy(async () => {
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
        const id = idOf(rule);
        try {
          await waitingOn(id, tr('store.leasing'), () => allocatePort(id, true));
          await persistConfig(true);
        } catch (e) {
          const i = indexOf(id);
          if (i >= 0) config.value.proxies.splice(i, 1);
          ui.showError(e);
          throw e;
        }
        ui.showToast(tr('store.created', { port: tunnel(id)?.remotePort ?? '' }));
        return id;
      }),
    );
  }

  /** The editor's 保存修改; resolves true when the tunnel was saved. */
  async function updateProxy(id: TunnelId): Promise<boolean> {
    const p = tunnel(id);
    if (!p) return false;
    const invalid = validateProxy(p, config.value.proxies.filter((x) => x !== p));
    if (invalid) {
      ui.showError(invalid);
      return false;
    }
    // The edit is taken now: an answer of the core to an operation before this one replaces the
    // rule with its own copy, which does not have it.
    const edit = { name: p.name, type: p.type, localIp: p.localIp, localPort: p.localPort, remark: p.remark };
    return serial(() =>
      whileBusy(async () => {
        try {
          const cur = tunnel(id);
          if (!cur) return false;
          Object.assign(cur, edit);
          cur.name = cur.name.trim();
          cur.localIp = cur.localIp.trim();
          cur.remark = (cur.remark ?? '').trim();
          cur.localPort = portNumber(cur.localPort);
          if (!cur.type) cur.type = 'tcp';
          await persistConfig(true);
          if (cur.enabled) {
            await waitingOn(id, tr('store.syncing'), () => setEnabled(id, true));
            ui.showToast(tr('store.savedSynced'));
          } else {
            ui.showToast(tr('store.tunnelSaved'));
          }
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
            const p = tunnel(id);
            if (!p) return;
            if (p.enabled) await setEnabled(id, false);
            if (tunnel(id)?.remotePort) {
              // The lease times out on the platform if this fails; the tunnel goes either way.
              await waitingOn(id, tr('store.releasing'), () => releasePort(id, true)).catch(() => {});
            }
            const i = indexOf(id);
            if (i >= 0) config.value.proxies.splice(i, 1);
            await persistConfig(true);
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

  /** The tray's "重新连接": frpc started afresh with the tunnels that are on. */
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
    takeLoaded,
    whileBusy,
    persistConfig,
    resumeTunnels,
    allocatePort,
    releasePort,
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
  };
});

export type { ProxyRule };
