export interface ProxyRule {
  name: string;
  type: string;
  localIp: string;
  localPort: number;
  remotePort: number;
  leaseId: string;
  enabled: boolean;
  remark: string;
}

export interface ClientConfig {
  serverAddr: string;
  serverPort: number;
  token: string;
  webPort: number;
  proxies: ProxyRule[];
  apiBase: string;
  apiToken: string;
  clientId: string;
  logWrap: boolean;
  autostart: boolean;
  bypassProxy: boolean;
  frpcLogLevel: string;
  theme: ThemeMode;
}

export type ThemeMode = 'system' | 'light' | 'dark';
export type EngineState = 'stopped' | 'starting' | 'connected' | 'abnormal';

export interface EngineStatus {
  status: EngineState;
  pid: number | null;
  logs?: string[];
  lastError: string | null;
  frpcPath: string | null;
  /** When frpc ended unasked and the tunnels are still wanted: the next start (ms since the epoch). */
  nextAttemptAt?: number | null;
  /** Failed starts in a row. */
  attempts?: number;
}

export type TunnelState = 'waiting' | 'running' | 'startError' | 'checkFailed' | 'closed' | 'unknown';

/** One tunnel as frpc reports it (get_tunnel_status, "frpc://tunnels"). */
export interface TunnelStatus {
  name: string;
  type: string;
  state: TunnelState;
  error: string;
  remoteAddr: string;
}

export interface LocalAddress {
  ip: string;
  name: string;
}

export interface ListeningPort {
  protocol: string;
  localIp: string;
  port: number;
  pid: number;
  process: string;
}

export interface ListeningPortGroup {
  name: string;
  pid: number;
  ports: ListeningPort[];
}

export interface Announcement {
  id: number;
  title: string;
  content: string;
  kind: string;
  linkedVersion: string;
  popup: boolean;
  [key: string]: unknown;
}

export interface UpdateInfo {
  updateAvailable: boolean;
  forceUpdate?: boolean;
  message?: string;
  latest?: { version: string; changelog?: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface OtaProgress {
  stage: string;
  downloaded: number;
  total: number;
  percent: number;
  message: string;
}
