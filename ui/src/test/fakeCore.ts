// A tiny in-memory stand-in for the core, enough for the store's command sequences.
import { setActivePinia, createPinia } from 'pinia';
import { FakeTransport } from '../bridge/fake';
import { setTransport } from '../bridge';
import { initialConfig } from '../lib/config';
import type { ClientConfig, EngineStatus, ProxyRule } from '../lib/types';
import { useEngineStore } from '../stores/engine';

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

export function makeCore(cfg: Partial<ClientConfig> = {}) {
  const saved: { config: ClientConfig } = {
    config: { ...initialConfig(), clientId: 'c-1', ...cfg },
  };
  let engine = status();
  let nextPort = 30001;
  const t = new FakeTransport();
  t.on('get_config', () => structuredClone(saved.config))
    .on('save_client_config', (a) => {
      saved.config = structuredClone(a.config as ClientConfig);
      return null;
    })
    .on('get_engine_status', () => engine)
    .on('get_autostart_enabled', false)
    .on('get_working_dir', '/data/com.molvek.tovra')
    .on('resolve_frpc_path', '/opt/tovra/frpc')
    .on('get_app_version', '0.1.5')
    .on('fetch_announcements', [])
    .on('check_app_update', { updateAvailable: false, message: '' })
    .on('allocate_remote_port', (a) => {
      const c = structuredClone(a.config as ClientConfig);
      const p = c.proxies[a.proxyIndex as number];
      p.remotePort = nextPort++;
      p.leaseId = 'lease-' + p.remotePort;
      saved.config = c;
      return [c, { port: p.remotePort }];
    })
    .on('release_remote_port', (a) => {
      const c = structuredClone(a.config as ClientConfig);
      const p = c.proxies[a.proxyIndex as number];
      p.remotePort = 0;
      p.leaseId = '';
      saved.config = c;
      return c;
    })
    .on('start_engine', () => (engine = status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' })))
    .on('stop_engine', () => (engine = status()))
    .on('get_tunnel_status', [])
    .on('apply_engine_config', () => (engine = status({ status: 'starting', pid: 4242, frpcPath: '/opt/tovra/frpc' })))
    .on('retry_engine', () => engine)
    .on('set_autostart_enabled', null)
    .on('open_working_dir', null)
    .on('list_local_ips', [{ ip: '127.0.0.1', name: '本机回环' }])
    .on('list_listening_ports', []);
  setTransport(t);
  setActivePinia(createPinia());
  return { t, saved, store: useEngineStore() };
}

/** The original text of the newest error on screen, or '' when none. */
export function shownError(store: { notices: { error: { original: string } }[] }): string {
  return store.notices.at(-1)?.error.original ?? '';
}

/** A store that has loaded `cfg` through its start-up sequence. */
export async function loadedStore(cfg: Partial<ClientConfig> = {}) {
  const core = makeCore(cfg);
  await core.store.init();
  // Start-up goes on after init resolves (tunnels saved as on are started): let it finish.
  for (let i = 0; i < 50; i++) await Promise.resolve();
  core.t.calls.length = 0;
  return core;
}
