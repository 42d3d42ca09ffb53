// Picks the transport for this page. The browser test harness installs a host binding; a page
// served by the loopback console (every desktop window) talks to it over HTTP; a plain browser
// gets a transport that refuses every command, so the page still renders with its initial values.
import { t } from '../i18n';
import type { OsType, Transport } from './index';
import { createHostTransport } from './host';
import { createConsoleTransport, probeConsole } from './console';

export function createOfflineTransport(why: 'notConnected' | 'noSession' = 'notConnected'): Transport {
  return {
    invoke: (name) => Promise.reject(t(`bridge.${why}`, { name })),
    listen: () => () => {},
    windowOp: () => {},
    osType: () => Promise.resolve<OsType>(navigator.userAgent.includes('Mac') ? 'macos' : 'windows'),
  };
}

export async function selectTransport(win: Window = window): Promise<Transport> {
  if (win.__tovraHost) return createHostTransport(win.__tovraHost, win);
  const console = await probeConsole(win);
  // A console that takes no session from this page: it says how to get one on every command.
  if (console?.refused) return createOfflineTransport('noSession');
  if (console) return createConsoleTransport(console, win);
  return createOfflineTransport();
}
