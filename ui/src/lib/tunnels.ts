// Pure rules of the tunnels view, kept apart from the components so they can be tested directly.
import { portNumber } from './config';
import type { ListeningPort, ListeningPortGroup, LocalAddress } from './types';
import { t as tr } from '../i18n';

export const LOOPBACK = '127.0.0.1';
/** What the loopback address is called where no adapter names it. */
export function loopbackName(): string {
  return tr('fields.loopback');
}
const REPLACEMENT = '\uFFFD';
// What the core refuses in a tunnel's name: line breaks and other control characters.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

export interface PortPreset {
  port: number;
  label: string;
  type: string;
}

export const PORT_PRESETS: readonly PortPreset[] = [
  { port: 22, label: 'SSH/SFTP', type: 'tcp' },
  { port: 80, label: 'HTTP', type: 'http' },
  { port: 443, label: 'HTTPS', type: 'https' },
  {
    port: 5001,
    get label() {
      return tr('fields.synology');
    },
    type: 'https',
  },
];

export const TUNNEL_TYPES = ['tcp', 'udp', 'http', 'https'] as const;

export interface TunnelFields {
  name: string;
  remark: string;
  type: string;
  localIp: string;
  localPort: number | string | null;
}

/** What the editor compares to decide whether a tunnel has unsaved changes. */
export function comparisonText(p: TunnelFields): string {
  const port = portNumber(p.localPort);
  return JSON.stringify({
    name: String(p.name ?? '').trim(),
    remark: String(p.remark ?? '').trim(),
    type: String(p.type ?? '').trim() || 'tcp',
    localIp: String(p.localIp ?? '').trim(),
    localPort: Number.isNaN(port) ? null : port,
  });
}

export function filterPresets(fieldText: string): PortPreset[] {
  const q = fieldText.trim();
  if (!q) return [...PORT_PRESETS];
  return PORT_PRESETS.filter((p) => String(p.port).includes(q) || p.label.includes(q));
}

export const DROPDOWN_HEIGHT = 236;
export const EDGE_GAP = 12;

/** Opens a list upwards only when it does not fit below and there is more room above. */
export function opensUpward(field: { top: number; bottom: number }, viewportHeight: number): boolean {
  const below = viewportHeight - field.bottom - EDGE_GAP;
  const above = field.top - EDGE_GAP;
  return below < DROPDOWN_HEIGHT && above > below;
}

/** The addresses worth offering: no empty address, no adapter name the core could not decode. */
export function usableAddresses(list: LocalAddress[]): LocalAddress[] {
  // The core names the loopback address in Chinese; the page says it in the chosen language.
  return list
    .filter((a) => a.ip && !(a.name ?? '').includes(REPLACEMENT))
    .map((a) => (a.ip === LOOPBACK ? { ...a, name: loopbackName() } : a));
}

export function displayName(text: string | null | undefined, pid: number): string {
  const t = (text ?? '').trim();
  if (!t || t.includes(REPLACEMENT) || /^pid-\d+$/.test(t)) return pid > 0 ? `pid-${pid}` : tr('picker.unknownProcess');
  return t;
}

export interface PickerGroup {
  name: string;
  pid: number;
  ports: ListeningPort[];
}

/**
 * Replaces raw process names with what the picker shows. Each process keeps its own card: four
 * `python3` servers are four choices, told apart by their pid and ports. A process the answer
 * lists twice still gets one card, its ports in order.
 */
export function displayGroups(groups: ListeningPortGroup[]): PickerGroup[] {
  const byPid = new Map<number, PickerGroup>();
  for (const g of groups) {
    const name = displayName(g.name, g.pid);
    const ports = (g.ports ?? []).map((p) => ({ ...p, process: displayName(p.process || g.name, g.pid) }));
    const known = byPid.get(g.pid);
    if (!known) {
      byPid.set(g.pid, { name, pid: g.pid, ports });
      continue;
    }
    for (const p of ports) {
      if (!known.ports.some((k) => k.protocol === p.protocol && k.localIp === p.localIp && k.port === p.port)) known.ports.push(p);
    }
  }
  return [...byPid.values()];
}

export type ProtocolChoice = 'all' | 'tcp' | 'udp';

export function filterGroups(groups: PickerGroup[], protocol: ProtocolChoice, filter: string): PickerGroup[] {
  const q = filter.trim().toLowerCase();
  const out: PickerGroup[] = [];
  for (const g of groups) {
    const ports = g.ports.filter((p) => {
      if (protocol !== 'all' && p.protocol !== protocol) return false;
      if (!q) return true;
      return (
        g.name.toLowerCase().includes(q) ||
        String(p.port).includes(q) ||
        (p.localIp ?? '').includes(q) ||
        String(g.pid).includes(q)
      );
    });
    if (ports.length) out.push({ ...g, ports });
  }
  return out;
}

export interface PickedPort {
  localIp: string;
  localPort: number;
  protocol: string;
  process: string;
}

/**
 * Fills a tunnel's local side from a picked listener. Returns the display name for the picked
 * address, to be remembered in the address names.
 */
export function applyPick(
  target: TunnelFields,
  pick: PickedPort,
  addresses: LocalAddress[],
): { ip: string; addressName: string | null } {
  const ip = pick.localIp === '0.0.0.0' ? LOOPBACK : pick.localIp;
  target.localIp = ip;
  target.localPort = pick.localPort;
  if (pick.protocol === 'udp') target.type = 'udp';
  else if (target.type === 'udp') target.type = 'tcp';
  // A process may call itself anything (a line break included); such a name is not offered.
  if (!String(target.name ?? '').trim() && pick.process && !pick.process.includes(REPLACEMENT) && !CONTROL.test(pick.process)) {
    target.name = pick.process;
  }
  const known = addresses.find((a) => a.ip === ip && a.name)?.name;
  return { ip, addressName: known ?? (ip === LOOPBACK ? loopbackName() : null) };
}
