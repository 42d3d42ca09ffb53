// A tiny in-memory stand-in for the core, enough for the store's command sequences.
import { setActivePinia, createPinia } from 'pinia';
import { FakeTransport } from '../bridge/fake';
import { setTransport } from '../bridge';
import { initialConfig } from '../lib/config';
import type { Allocation, Announcement, ClientConfig, EngineStatus, ProxyRule, Release, UpdateInfo, WireClientConfig } from '../lib/types';
import { useEngineStore } from '../stores/engine';
import { useMessagesStore } from '../stores/messages';
import { useSessionStore } from '../stores/session';
import { useSettingsStore } from '../stores/settings';
import { useTunnelsStore } from '../stores/tunnels';
import { useUiStore } from '../stores/ui';

export function proxy(over: Partial<ProxyRule> = {}): ProxyRule {
  return {
    name: 'web',
    type: 'tcp',
    localIp: '127.0.0.1',
    localPort: 8080,
    remotePort: 0,
    leaseId: '',
    enabled: false,
    remark: '',
    ...over,
  };
}

export function status(over: Partial<EngineStatus> = {}): EngineStatus {
  return { status: 'stopped', pid: null, logs: [], lastError: null, frpcPath: null, ...over };
}

export function announcement(over: Partial<Announcement> = {}): Announcement {
  return {
    id: 1,
    title: '公告',
    content: '',
    kind: 'info',
    linkedVersion: '',
    published: true,
    pinned: false,
    popup: false,
    ...over,
  };
}

export function release(over: Partial<Release> = {}): Release {
  return {
    id: 1,
    version: '0.2.0',
    platform: 'linux',
    channel: 'stable',
    title: '',
    changelog: '',
    fileName: 'tovra-0.2.0.sh',
    fileSize: 1,
    sha256: '',
    forceUpdate: false,
    published: true,
    downloadUrl: '',
    ...over,
  };
}

export function updateInfo(over: Partial<UpdateInfo> = {}): UpdateInfo {
  return { updateAvailable: false, currentVersion: '0.1.5', latest: null, forceUpdate: false, message: '', ...over };
}

export function allocation(over: Partial<Allocation> = {}): Allocation {
  return {
    leaseId: '',
    port: 0,
    protocol: 'tcp',
    serverAddr: '127.0.0.1',
    serverPort: 7000,
    proxyName: '',
    status: 'active',
    ...over,
  };
}

export function makeCore(cfg: Partial<ClientConfig> = {}) {
  const saved: { config: WireClientConfig } = {
    config: { ...initialConfig(), clientId: 'c-1', ...cfg },
  };
  let engineState = status();
  let nextPort = 30001;
  let revision = 0;
  const t = new FakeTransport();
  // As the core does: every save is announced with its revision.
  const save = (c: WireClientConfig) => {
    saved.config = structuredClone(c);
    t.emit('config://changed', { revision: ++revision, config: structuredClone(c) });
    return structuredClone(c);
  };
  const at = (c: WireClientConfig, i: number) => {
    const p = c.proxies[i];
    if (!p) throw '隧道不存在';
    return p;
  };
  t.on('get_config', () => structuredClone(saved.config))
    .on('save_client_config', (a) => {
      save(a.config);
      return null;
    })
    .on('save_settings', (a) => save({ ...structuredClone(saved.config), ...a.settings } as WireClientConfig))
    .on('create_tunnel', (a) => {
      const c = structuredClone(saved.config);
      c.proxies.push({ ...a.tunnel, remotePort: nextPort, leaseId: 'lease-' + nextPort++, enabled: false });
      return save(c);
    })
    .on('update_tunnel', (a) => {
      const c = structuredClone(saved.config);
      Object.assign(at(c, a.proxyIndex), a.tunnel);
      return save(c);
    })
    .on('delete_tunnel', (a) => {
      const c = structuredClone(saved.config);
      at(c, a.proxyIndex);
      c.proxies.splice(a.proxyIndex, 1);
      return save(c);
    })
    .on('restore_config', () => save(saved.config))
    .on('reset_config', () => save({ ...initialConfig(), clientId: 'c-2' }))
    .on('open_config_file', null)
    .on('get_config_problem', null)
    .on('get_engine_status', () => engineState)
    .on('get_autostart_enabled', false)
    .on('get_working_dir', '/data/com.molvek.tovra')
    .on('resolve_frpc_path', '/opt/tovra/frpc')
    .on('get_app_version', '0.1.5')
    .on('get_system_language', 'zh-CN')
    .on('fetch_announcements', [])
    .on('check_app_update', updateInfo())
    .on('allocate_remote_port', (a) => {
      const c = structuredClone(a.config);
      const p = c.proxies[a.proxyIndex];
      p.remotePort = nextPort++;
      p.leaseId = 'lease-' + p.remotePort;
      save(c);
      return [c, allocation({ port: p.remotePort, leaseId: p.leaseId })];
    })
    .on('release_remote_port', (a) => {
      const c = structuredClone(a.config);
      const p = c.proxies[a.proxyIndex];
      p.remotePort = 0;
      p.leaseId = '';
      return save(c);
    })
    // The core's switch: leases a missing port, saves, and runs frpc while a tunnel is on.
    .on('set_tunnel_enabled', (a) => {
      const c = structuredClone(saved.config);
      const p = c.proxies[a.proxyIndex];
      if (!p) throw '隧道不存在';
      p.enabled = a.enabled;
      if (p.enabled && !p.remotePort) {
        p.remotePort = nextPort++;
        p.leaseId = 'lease-' + p.remotePort;
      }
      save(c);
      const on = c.proxies.some((x) => x.enabled);
      engineState = on ? status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' }) : status();
      if (on) t.emit('frpc://run', { pid: 4242 });
      t.emit('frpc://status', engineState);
      return c;
    })
    .on('reconnect_tunnels', () => {
      const c = structuredClone(saved.config);
      if (c.proxies.some((x) => x.enabled)) {
        engineState = status({ status: 'starting', pid: 4343, frpcPath: '/opt/tovra/frpc' });
        t.emit('frpc://run', { pid: 4343 });
        t.emit('frpc://status', engineState);
      }
      return c;
    })
    .on('start_engine', () => (engineState = status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' })))
    .on('stop_engine', () => (engineState = status()))
    .on('get_tunnel_status', [])
    .on('apply_engine_config', () => (engineState = status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' })))
    .on('retry_engine', () => engineState)
    .on('set_autostart_enabled', null)
    .on('open_working_dir', null)
    .on('open_frpc_folder', null)
    .on('cancel_tunnel_switch', null)
    .on('change_tunnel_port', (a) => {
      const c = structuredClone(saved.config);
      const p = c.proxies[a.proxyIndex];
      if (!p) throw '隧道不存在';
      p.remotePort = nextPort++;
      p.leaseId = 'lease-' + p.remotePort;
      p.enabled = true;
      saved.config = c;
      engineState = status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' });
      t.emit('frpc://status', engineState);
      return c;
    })
    .on('run_diagnosis', {
      checks: [
        { check: 'frpc', verdict: 'pass', title: 'frpc 程序', detail: '/opt/tovra/frpc，版本 0.71.0，可以运行', action: '' },
        { check: 'frps', verdict: 'fail', title: 'frps 端口', detail: '无法连接 127.0.0.1:7000', action: '确认服务器上的 frps 正在运行' },
      ],
      failed: true,
      text: 'TOVRA 诊断\n[失败] frps 端口: 无法连接 127.0.0.1:7000\n',
    })
    .on('list_local_ips', [{ ip: '127.0.0.1', name: '本机回环' }])
    .on('list_listening_ports', [])
    .on('ensure_proxy_defaults', (a) => a.config)
    .on('preview_toml', '')
    .on('apply_app_update', '')
    .on('cancel_app_update', null)
    .on('apply_engine_config', () => engineState)
    .on('retry_engine', () => engineState)
    .on('get_tunnel_status', []);
  setTransport(t);
  setActivePinia(createPinia());
  return {
    t,
    saved,
    session: useSessionStore(),
    tunnels: useTunnelsStore(),
    settings: useSettingsStore(),
    engine: useEngineStore(),
    messages: useMessagesStore(),
    ui: useUiStore(),
  };
}

/** The original text of the newest error on screen, or '' when none. */
export function shownError(ui: { notices: { error: { original: string } }[] }): string {
  return ui.notices.at(-1)?.error.original ?? '';
}

/** Stores that have loaded `cfg` through its start-up sequence. */
export async function loadedStore(cfg: Partial<ClientConfig> = {}) {
  const core = makeCore(cfg);
  await core.session.init();
  // Start-up goes on after init resolves (tunnels saved as on are started): let it finish.
  for (let i = 0; i < 50; i++) await Promise.resolve();
  core.t.calls.length = 0;
  return core;
}
