// Transport for a page served by the loopback console (the Linux desktop's window, the Windows
// desktop's browser window, the service's window through an SSH forward): each command is a POST
// to /api/invoke answered like a line of tovra-cli, and the core's events arrive on one event
// stream. The session cookie that the window's address set travels with every request; the page
// never sees the secret. In a frameless window the page draws the caption buttons and their
// operations go to the host that owns the window (POST /api/window). The page tells the console
// when it cannot be seen (a minimised window, a background tab) and when it goes (its window
// closes), so the core knows at once whether anyone looks at it (POST /api/view).
import { t } from '../i18n';
import { coreRejection, type OsType, type Transport, type Unlisten, type WindowOp } from './index';

export interface ConsoleInfo {
  os: string;
  /** Who draws the window's frame: the browser (default) or the page, in a frameless window. */
  frame?: string;
}

/** The console's greeting when this page was served by one, else null (a plain web server). */
export async function probeConsole(win: Window = window): Promise<ConsoleInfo | null> {
  if (win.location.protocol !== 'http:' && win.location.protocol !== 'https:') return null;
  try {
    const res = await win.fetch('/api/console', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    if (!res.ok) return null;
    const info = (await res.json()) as unknown;
    if (!info || typeof info !== 'object' || typeof (info as ConsoleInfo).os !== 'string') return null;
    return info as ConsoleInfo;
  } catch {
    return null;
  }
}

type ViewState = 'visible' | 'hidden' | 'gone';

/** A name for this page, so what it says of itself applies to its own event stream. */
function newViewName(win: Window): string {
  const bytes = new Uint8Array(12);
  (win.crypto ?? globalThis.crypto).getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Tells the console whether the page can be seen, now and on each change, and that it goes when
 * its window closes or it is reloaded. A minimised window is hidden to the browser in every host,
 * so both desktops learn it from here. `keepalive` lets the last report outlive the page.
 */
function reportView(win: Window, view: string): void {
  const report = (state: ViewState) =>
    win
      .fetch('/api/view', {
        method: 'POST',
        credentials: 'same-origin',
        keepalive: true,
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ view, state }),
      })
      .catch(() => {});
  const seen = (): ViewState => (win.document.visibilityState === 'hidden' ? 'hidden' : 'visible');
  win.document.addEventListener('visibilitychange', () => report(seen()));
  win.addEventListener('pagehide', () => report('gone'));
  // A window opened minimised or behind another tab: the console takes a stream as seen.
  if (seen() === 'hidden') report('hidden');
}

export function createConsoleTransport(info: ConsoleInfo, win: Window = window): Transport {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const framedByPage = info.frame === 'page';
  const view = newViewName(win);
  // The browser reconnects a dropped stream by itself; events are not stored, so the page's
  // state catches up through its next commands and status events.
  const Source = (win as Window & { EventSource: typeof EventSource }).EventSource;
  const source = new Source(`/api/events?view=${view}`);
  reportView(win, view);
  // A new stream starts with the lines shown; a reconnected one hears the page's choice again.
  let linesShown = true;
  const sendLines = () => {
    win
      .fetch('/api/view', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ view, logs: linesShown }),
      })
      .catch(() => {});
  };
  source.onopen = () => {
    if (!linesShown) sendLines();
  };
  // Each message is one batch of events, in the order the core raised them.
  source.onmessage = (message: MessageEvent) => {
    let batch: unknown;
    try {
      batch = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (!Array.isArray(batch)) return;
    for (const event of batch as { event?: unknown; payload?: unknown }[]) {
      if (typeof event?.event !== 'string') continue;
      for (const h of [...(listeners.get(event.event) ?? [])]) {
        try {
          h(event.payload);
        } catch (e) {
          // One failing subscriber must not keep the rest of the batch from the others.
          console.error(e);
        }
      }
    }
  };
  return {
    async invoke(name, args) {
      let res: Response;
      try {
        res = await win.fetch('/api/invoke', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd: name, args: args ?? {} }),
        });
      } catch {
        throw t('bridge.notConnected', { name });
      }
      if (!res.ok) throw t('bridge.refused', { name, status: res.status });
      const answer = (await res.json()) as { ok?: unknown; err?: string; cause?: string };
      if (answer && typeof answer === 'object' && 'err' in answer && answer.err !== undefined) {
        throw coreRejection(answer.err, answer.cause);
      }
      return answer?.ok ?? null;
    },
    listen(event, handler): Unlisten {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    // Links open as a new window, which the host hands to the default browser. The frame's own
    // operations matter only where the page draws it; a lost one is a button that did nothing.
    windowOp(op: WindowOp, arg?: string) {
      if (op === 'openUrl') {
        if (arg) win.open(arg, '_blank', 'noopener,noreferrer');
        return;
      }
      if (!framedByPage) return;
      win
        .fetch('/api/window', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ op }),
        })
        .catch(() => {});
    },
    osType() {
      const os = info.os;
      return Promise.resolve<OsType>(os === 'macos' || os === 'linux' ? os : 'windows');
    },
    showLines(shown: boolean) {
      if (shown === linesShown) return;
      linesShown = shown;
      sendLines();
    },
    drawsFrame: !framedByPage,
    // The desktop's own window saves what the page hands over and says how it ended.
    reportsSaves: framedByPage,
    picksFiles: framedByPage,
  };
}
