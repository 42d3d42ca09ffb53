import type { ClientConfig, ProxyRule, ThemeMode, WireClientConfig } from './types';

export const DEFAULT_API_BASE: string = __TOVRA_DEFAULT_API_BASE__;
export const DEFAULT_API_TOKEN: string = __TOVRA_DEFAULT_API_TOKEN__;
export const DEFAULT_SERVER_ADDR: string = __TOVRA_DEFAULT_SERVER_ADDR__;

/** The working copy shown until the core's configuration has been loaded. */
export function initialConfig(): ClientConfig {
  return {
    serverAddr: DEFAULT_SERVER_ADDR,
    serverPort: 7000,
    token: '',
    webPort: 7400,
    proxies: [],
    apiBase: DEFAULT_API_BASE,
    apiToken: DEFAULT_API_TOKEN,
    clientId: '',
    logWrap: true,
    autostart: false,
    bypassProxy: true,
    frpcLogLevel: 'info',
    theme: 'system',
    desktopAlerts: true,
  };
}

export function isThemeMode(v: unknown): v is ThemeMode {
  return v === 'system' || v === 'light' || v === 'dark';
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

/** A port typed by the user or read from a record: a finite number, or NaN when there is none. */
export function portNumber(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v.trim());
  return NaN;
}

export function normalizeProxy(raw: Partial<Record<keyof ProxyRule, unknown>>): ProxyRule {
  const localPort = portNumber(raw.localPort);
  const remotePort = portNumber(raw.remotePort);
  return {
    name: text(raw.name).trim() || 'tunnel',
    type: text(raw.type) || 'tcp',
    localIp: text(raw.localIp).trim() || '127.0.0.1',
    localPort: Number.isFinite(localPort) && localPort !== 0 ? localPort : 8080,
    remotePort: Number.isFinite(remotePort) ? remotePort : 0,
    leaseId: text(raw.leaseId),
    enabled: raw.enabled === true,
    remark: text(raw.remark).trim(),
  };
}

/** True for platform addresses of old builds that no longer serve the platform. */
export function isRetiredApiBase(apiBase: unknown): boolean {
  const v = text(apiBase).trim().toLowerCase();
  return (
    v === '' ||
    v.includes('127.0.0.1:9100') ||
    v.includes('localhost:9100') ||
    v === 'http://127.0.0.1' ||
    v === 'http://localhost'
  );
}

export function normalizeConfig(raw: WireClientConfig): ClientConfig {
  const proxies = Array.isArray(raw.proxies) ? raw.proxies : [];
  return {
    ...raw,
    proxies: proxies.map((p) => normalizeProxy(p)),
    theme: isThemeMode(raw.theme) ? raw.theme : 'system',
    desktopAlerts: raw.desktopAlerts !== false,
    apiBase: isRetiredApiBase(raw.apiBase) ? DEFAULT_API_BASE : raw.apiBase,
  };
}
