import { CLIENT_CONFIG_DEFAULTS, PROXY_RULE_DEFAULTS, RETIRED_API_BASES } from '../bridge/contract';
import type { ClientConfig, ProxyRule, ThemeMode, WireClientConfig } from './types';

export const DEFAULT_API_BASE: string = __TOVRA_DEFAULT_API_BASE__;
export const DEFAULT_API_TOKEN: string = __TOVRA_DEFAULT_API_TOKEN__;
export const DEFAULT_SERVER_ADDR: string = __TOVRA_DEFAULT_SERVER_ADDR__;

/** The working copy shown until the core's configuration has been loaded. */
export function initialConfig(): ClientConfig {
  return {
    ...CLIENT_CONFIG_DEFAULTS,
    theme: themeMode(CLIENT_CONFIG_DEFAULTS.theme),
    serverAddr: DEFAULT_SERVER_ADDR,
    apiBase: DEFAULT_API_BASE,
    apiToken: DEFAULT_API_TOKEN,
    clientId: '',
    proxies: [],
  };
}

export function isThemeMode(v: unknown): v is ThemeMode {
  return v === 'system' || v === 'light' || v === 'dark';
}

/** The theme mode a stored text names; any other text follows the system. */
export function themeMode(v: unknown): ThemeMode {
  return isThemeMode(v) ? v : 'system';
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

/** Each field of `defaults` from `raw` where it has the same type there, else from `defaults`. */
function sameTyped<T extends object>(raw: Partial<Record<keyof T, unknown>>, defaults: Readonly<T>): T {
  const out = { ...defaults } as T;
  for (const key of Object.keys(defaults) as (keyof T)[]) {
    if (typeof raw[key] === typeof defaults[key]) out[key] = raw[key] as T[keyof T];
  }
  return out;
}

export function normalizeProxy(raw: Partial<Record<keyof ProxyRule, unknown>>): ProxyRule {
  const localPort = portNumber(raw.localPort);
  const remotePort = portNumber(raw.remotePort);
  return {
    // A field without a rule of the page's own below is kept as the core sent it.
    ...sameTyped(raw, PROXY_RULE_DEFAULTS),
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

/** True for an API base the core replaces (those of old builds), and for none at all. */
export function isRetiredApiBase(apiBase: unknown): boolean {
  const v = text(apiBase).trim().toLowerCase();
  return (
    v === '' ||
    RETIRED_API_BASES.containing.some((part) => v.includes(part)) ||
    RETIRED_API_BASES.equal.includes(v)
  );
}

export function normalizeConfig(raw: WireClientConfig): ClientConfig {
  const proxies = Array.isArray(raw.proxies) ? raw.proxies : [];
  return {
    ...raw,
    proxies: proxies.map((p) => normalizeProxy(p)),
    theme: themeMode(raw.theme),
    apiBase: isRetiredApiBase(raw.apiBase) ? DEFAULT_API_BASE : raw.apiBase,
  };
}

/** The settings frpc reads only when it starts, as one comparable text. */
export function frpcSettings(c: ClientConfig): string {
  return JSON.stringify([c.serverAddr.trim(), c.serverPort, c.token, c.frpcLogLevel, (c.frpcProgram ?? '').trim()]);
}
