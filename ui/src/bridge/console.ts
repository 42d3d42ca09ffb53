// Transport for a page served by the loopback console (the Linux desktop's window, the Windows
// desktop's browser window, the service's window through an SSH forward): each command is a POST
// to /api/invoke answered like a line of tovra-cli, and the core's events arrive on one event
// stream. The window's address carries a one-time ticket, which the page trades for a session at
// once; the session lives in this origin's session storage (which, unlike a cookie, no other port
// of the host ever sees) and goes as a header with every request, the event stream's included. In
// a frameless window the page draws the caption buttons and their
// operations go to the host that owns the window (POST /api/window). The page tells the console
// when it cannot be seen (a minimised window, a background tab) and when it goes (its window
// closes), so the core knows at once whether anyone looks at it (POST /api/view).
import { t } from '../i18n';
import { coreRejection, type OsType, type Transport, type Unlisten, type WindowOp } from './index';

export interface ConsoleInfo {
  os: string;
  /** Who draws the window's frame: the browser (default) or the page, in a frameless window. */
  frame?: string;
  /** The page's session, sent with every request. */
  session?: string;
  /** Served by a console, but without a session it accepts (a spent or an old address). */
  refused?: boolean;
}

export const SESSION_HEADER = 'X-Tovra-Session';
const SESSION_KEY = 'tovra.consoleSession';

/**
 * The page's session: a ticket in the address is traded for a new one (and leaves the address
 * and the history first), else the one this tab already holds.
 */
async function openSession(win: Window): Promise<string | null> {
  const ticket = /^#ticket=([0-9a-f]+)$/.exec(win.location.hash)?.[1];
  if (ticket) {
    win.history.replaceState(null, '', win.location.pathname + win.location.search);
    try {
      const res = await win.fetch('/api/session', {
        method: 'POST',
        credentials: 'omit',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ticket }),
      });
      const session = res.ok ? ((await res.json()) as { session?: unknown }).session : undefined;
      if (typeof session === 'string') {
        win.sessionStorage.setItem(SESSION_KEY, session);
        return session;
      }
    } catch {
      // Taken as no ticket: a session this tab holds may still serve.
    }
  }
  return win.sessionStorage.getItem(SESSION_KEY);
}

/** The console's greeting when this page was served by one, else null (a plain web server). */
export async function probeConsole(win: Window = window): Promise<ConsoleInfo | null> {
  if (win.location.protocol !== 'http:' && win.location.protocol !== 'https:') return null;
  try {
    const session = await openSession(win);
    const res = await win.fetch('/api/console', {
      credentials: 'omit',
      headers: { Accept: 'application/json', ...(session ? { [SESSION_HEADER]: session } : {}) },
    });
    if (res.status === 401 || res.status === 403) return { os: '', refused: true };
    if (!res.ok || !session) return null;
    const info = (await res.json()) as unknown;
    if (!info || typeof info !== 'object' || typeof (info as ConsoleInfo).os !== 'string') return null;
    return { ...(info as ConsoleInfo), session };
  } catch {
    return null;
  }
}

interface StreamHandlers {
  onopen: () => void;
  onmessage: (data: string) => void;
}

/**
 * An event stream read through fetch, which (unlike EventSource) can send the session header. A
 * dropped stream is opened again a second later, as EventSource would; a refused one is not.
 */
function openEventStream(win: Window, url: string, headers: Record<string, string>, on: StreamHandlers): void {
  const again = () => win.setTimeout(() => openEventStream(win, url, headers, on), 1000);
  void (async () => {
    let res: Response;
    try {
      res = await win.fetch(url, { credentials: 'omit', headers: { ...headers, Accept: 'text/event-stream' } });
    } catch {
      again();
      return;
    }
    if (res.status === 401 || res.status === 403) return;
    if (!res.ok || !res.body) {
      again();
      return;
    }
    on.onopen();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    let data: string[] = [];
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
        let end: number;
        while ((end = text.indexOf('\n')) >= 0) {
          const line = text.slice(0, end).replace(/\r$/, '');
          text = text.slice(end + 1);
          if (line === '') {
            if (data.length) on.onmessage(data.join('\n'));
            data = [];
          } else if (line.startsWith('data:')) {
            data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
          }
        }
      }
    } catch {
      // The stream broke: opened again below.
    }
    again();
  })();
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
function reportView(win: Window, view: string, headers: Record<string, string>): void {
  const report = (state: ViewState) =>
    win
      .fetch('/api/view', {
        method: 'POST',
        credentials: 'omit',
        keepalive: true,
        headers,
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
  const session: Record<string, string> = info.session ? { [SESSION_HEADER]: info.session } : {};
  const headers = { ...session, 'Content-Type': 'application/json' };
  reportView(win, view, headers);
  // A new stream starts with the lines shown; a reconnected one hears the page's choice again.
  let linesShown = true;
  const sendLines = () => {
    win
      .fetch('/api/view', {
        method: 'POST',
        credentials: 'omit',
        headers,
        body: JSON.stringify({ view, logs: linesShown }),
      })
      .catch(() => {});
  };
  // Each message is one batch of events, in the order the core raised them.
  const deliver = (data: string) => {
    let batch: unknown;
    try {
      batch = JSON.parse(data);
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
  // Events are not stored, so after a reconnection the page's state catches up through its
  // next commands and status events; a reconnected stream hears the page's choice of lines again.
  openEventStream(win, `/api/events?view=${view}`, session, {
    onopen: () => {
      if (!linesShown) sendLines();
    },
    onmessage: deliver,
  });
  return {
    async invoke(name, args) {
      let res: Response;
      try {
        res = await win.fetch('/api/invoke', {
          method: 'POST',
          credentials: 'omit',
          headers,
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
          credentials: 'omit',
          headers,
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
