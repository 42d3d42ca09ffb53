import { describe, expect, it, vi } from 'vitest';
import { createConsoleTransport, probeConsole } from './console';

// A window whose fetch answers from a table and whose EventSource and visibility the test drives.
function fakeWindow(
  protocol: string,
  answer: (url: string, init?: RequestInit) => Response | Promise<Response>,
  visibilityState: DocumentVisibilityState = 'visible',
) {
  const sources: { url: string; onmessage: ((m: MessageEvent) => void) | null; onopen: (() => void) | null }[] = [];
  const document = Object.assign(new EventTarget(), { visibilityState });
  const win = Object.assign(new EventTarget(), {
    location: { protocol },
    document,
    fetch: vi.fn(async (url: string, init?: RequestInit) => answer(url, init)),
    open: vi.fn(),
    EventSource: class {
      onmessage: ((m: MessageEvent) => void) | null = null;
      onopen: (() => void) | null = null;
      constructor(public url: string) {
        sources.push(this);
      }
    },
  });
  return { win: win as unknown as Window, fetch: win.fetch, open: win.open, sources, document, target: win as EventTarget };
}
const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

describe('probeConsole', () => {
  it('finds a console only where the page was served by one', async () => {
    const cases: [string, () => Response | Promise<Response>, unknown][] = [
      ['http:', () => json({ os: 'windows' }), { os: 'windows' }],
      ['http:', () => new Response('no', { status: 404 }), null],
      ['http:', () => new Response('<html>', { status: 200 }), null],
      ['http:', () => Promise.reject(new TypeError('offline')), null],
      ['file:', () => json({ os: 'windows' }), null],
    ];
    for (const [protocol, answer, expected] of cases) {
      const { win } = fakeWindow(protocol, answer);
      expect(await probeConsole(win), protocol).toEqual(expected);
    }
  });
});

describe('console transport', () => {
  it('posts each command as a request line and reads its answer', async () => {
    const { win, fetch } = fakeWindow('http:', (_url, init) => {
      const { cmd, args } = JSON.parse(String(init?.body));
      if (cmd === 'save_client_config') return json({ err: '服务器地址不能为空' });
      if (cmd === 'start_engine') return json({ err: '找不到 frpc', cause: 'frpc-missing' });
      if (cmd === 'stop_engine') return new Response('拒绝', { status: 403 });
      if (cmd === 'open_working_dir') return json({ ok: null });
      return json({ ok: { cmd, args } });
    });
    const t = createConsoleTransport({ os: 'linux' }, win);
    await expect(t.invoke('get_config', { a: 1 })).resolves.toEqual({ cmd: 'get_config', args: { a: 1 } });
    expect(fetch.mock.calls[0][0]).toBe('/api/invoke');
    expect(fetch.mock.calls[0][1]).toMatchObject({ method: 'POST', credentials: 'same-origin' });
    await expect(t.invoke('save_client_config', {})).rejects.toBe('服务器地址不能为空');
    await expect(t.invoke('start_engine', {})).rejects.toMatchObject({ message: '找不到 frpc', code: 'frpc-missing' });
    await expect(t.invoke('open_working_dir', {})).resolves.toBeNull();
    await expect(t.invoke('stop_engine', {})).rejects.toMatch(/stop_engine.*403/);
    expect(await t.osType()).toBe('linux');
    expect(t.drawsFrame).toBe(true);
  });

  it('delivers stream events to the listeners of their name until they unlisten', () => {
    const { win, sources, open } = fakeWindow('http:', () => json({}));
    const t = createConsoleTransport({ os: 'windows' }, win);
    expect(sources.map((s) => s.url)).toEqual([expect.stringMatching(/^\/api\/events\?view=[0-9a-f]{24}$/)]);
    const seen: unknown[] = [];
    const off = t.listen('frpc://log', (p) => seen.push(p));
    const send = (data: string) => sources[0].onmessage!({ data } as MessageEvent);
    send(JSON.stringify([{ event: 'frpc://log', payload: 'line 1' }, { event: 'frpc://status', payload: {} }, { event: 'frpc://log', payload: 'line 2' }]));
    send('not json');
    send(JSON.stringify({ event: 'frpc://log', payload: 'not in a batch' }));
    off();
    send(JSON.stringify([{ event: 'frpc://log', payload: 'line 3' }]));
    expect(seen).toEqual(['line 1', 'line 2']);
    t.windowOp('openUrl', 'https://example.com/');
    t.windowOp('minimize');
    expect(open).toHaveBeenCalledTimes(1);
    expect(open).toHaveBeenCalledWith('https://example.com/', '_blank', 'noopener,noreferrer');
  });

  it('in a frameless window the caption buttons go to the host; in a browser they do nothing', () => {
    for (const [frame, posted] of [['page', ['minimize', 'startDrag']], [undefined, []]] as const) {
      const { win, fetch } = fakeWindow('http:', () => new Response(null, { status: 204 }));
      const t = createConsoleTransport({ os: 'linux', frame }, win);
      expect(t.drawsFrame).toBe(frame !== 'page');
      expect(t.reportsSaves).toBe(frame === 'page');
      t.windowOp('minimize');
      t.windowOp('startDrag');
      const ops = fetch.mock.calls.filter(([url]) => url === '/api/window').map(([, init]) => JSON.parse(String(init?.body)).op);
      expect(ops, String(frame)).toEqual(posted);
    }
  });

  it('tells the console on its own stream whether it can be seen and when it goes', () => {
    const reports = (fetch: ReturnType<typeof fakeWindow>['fetch']) =>
      fetch.mock.calls.filter(([url]) => url === '/api/view').map(([, init]) => ({ keepalive: init?.keepalive, ...JSON.parse(String(init?.body)) }));
    const { win, fetch, sources, document, target } = fakeWindow('http:', () => new Response(null, { status: 204 }));
    createConsoleTransport({ os: 'windows' }, win);
    const view = new URL(sources[0].url, 'http://127.0.0.1').searchParams.get('view');
    expect(reports(fetch)).toEqual([]);
    for (const state of ['hidden', 'visible'] as const) {
      document.visibilityState = state;
      document.dispatchEvent(new Event('visibilitychange'));
    }
    target.dispatchEvent(new Event('pagehide'));
    expect(reports(fetch)).toEqual(['hidden', 'visible', 'gone'].map((state) => ({ view, state, keepalive: true })));

    // Opened minimised: hidden from the start; and each page has a name of its own.
    const other = fakeWindow('http:', () => new Response(null, { status: 204 }), 'hidden');
    createConsoleTransport({ os: 'linux', frame: 'page' }, other.win);
    const otherView = new URL(other.sources[0].url, 'http://127.0.0.1').searchParams.get('view');
    expect(otherView).not.toBe(view);
    expect(reports(other.fetch)).toEqual([{ view: otherView, state: 'hidden', keepalive: true }]);
  });

  it('says for its own stream whether the lines are shown, once per change and again on reconnecting', () => {
    const { win, sources, fetch } = fakeWindow('http:', () => new Response(null, { status: 204 }));
    const t = createConsoleTransport({ os: 'linux' }, win);
    const name = new URL(sources[0].url, 'http://127.0.0.1').searchParams.get('view');
    const views = () =>
      fetch.mock.calls.filter(([url]) => url === '/api/view').map(([, init]) => JSON.parse(String(init?.body))).filter((b) => 'logs' in b);
    sources[0].onopen!();
    expect(views()).toEqual([]);
    t.showLines!(false);
    t.showLines!(false);
    sources[0].onopen!();
    t.showLines!(true);
    expect(views()).toEqual([
      { view: name, logs: false },
      { view: name, logs: false },
      { view: name, logs: true },
    ]);
  });
});
