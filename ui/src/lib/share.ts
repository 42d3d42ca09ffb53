// What a tunnel's public address is and, for a web service, the address a browser opens.
import type { ProxyRule } from './types';

/** Local ports that serve web pages often enough to offer "open in the browser" for tcp. */
const WEB_PORTS: Record<number, 'http' | 'https'> = { 80: 'http', 8080: 'http', 443: 'https' };

/** `host:port`, with an IPv6 literal in brackets so the port stays apart from it. */
export function joinHostPort(host: string, port: number): string {
  const h = host.trim();
  return h.includes(':') && !h.startsWith('[') ? `[${h}]:${port}` : `${h}:${port}`;
}

/**
 * The address a browser opens for a web tunnel, or null for one that is not for the web: frp's
 * http and https types, and tcp tunnels to a local 80, 8080 (http) or 443 (https). Built
 * through URL, so a host that is not one cannot make it point elsewhere.
 */
export function webUrl(p: Pick<ProxyRule, 'type' | 'localPort' | 'remotePort'>, host: string): string | null {
  const scheme = p.type === 'https' ? 'https' : p.type === 'http' ? 'http' : p.type === 'tcp' ? WEB_PORTS[Number(p.localPort)] : undefined;
  if (!scheme || !p.remotePort || !host.trim()) return null;
  try {
    const url = new URL(`${scheme}://${joinHostPort(host, p.remotePort)}/`);
    const plain = url.protocol === `${scheme}:` && !url.username && !url.password && url.pathname === '/' && !url.search && !url.hash;
    return plain ? url.href : null;
  } catch {
    return null;
  }
}
