import { describe, expect, it, vi } from 'vitest';
import { createConsoleTransport, probeConsole } from './console';

// A window whose fetch answers from a table, whose event streams and visibility the test drives,
// and whose address and session storage are its own.
function fakeWindow(
  protocol: string,
  answer: (url: string, init?: RequestInit) => Response | Promise<Response>,
  visibilityState: DocumentVisibilityState = 'visible',
  hash = '',
) {
  const sources: { url: string; headers: Record<string, string>; push: (text: string) => void; end: () => void }[] = [];
  const opened = vi.fn();
  const document = Object.assign(new EventTarget(), { visibilityState });
  const stored = new Map<string, string>();
  const location = { protocol, hash, pathname: '/', search: '' };
  const win = Object.assign(new EventTarget(), {
    location,
    document,
    history: {
      replaceState: vi.fn((_s: unknown, _t: string, url: string) => {
        location.hash = url.includes('#') ? url.slice(url.indexOf('#')) : '';
      }),
    },
    sessionStorage: { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) },
    setTimeout: vi.fn(() => 0),
    fetch: vi.fn(async (url: string, init?: RequestInit) => {
      if (!url.startsWith('/api/events')) return answer(url, init);
      let controller!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
      sources.push({
        url,
        headers: (init?.headers ?? {}) as Record<string, string>,
        push: (text) => controller.enqueue(new TextEncoder().encode(text)),
        end: () => controller.close(),
      });
      opened();
      return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    }),
    open: vi.fn(),
  });
  return { win: win as unknown as Window, fetch: win.fetch, open: win.open, sources, document, target: win as EventTarget, stored, location, win_: win };
}
const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
const settle = () => new Promise((r) => setTimeout(r, 0));
const streamOpen = async (sources: unknown[], n = 1) => {
  for (let i = 0; i < 20 && sources.length < n; i++) await settle();
  await settle();
};

describe('probeConsole', () => {
  it('finds a console only where the page was served by one and holds a session', async () => {
    const cases: [string, () => Response | Promise<Response>, unknown][] = [
      ['http:', () => json({ os: 'windows' }), { os: 'windows', session: 's1' }],
      ['http:', () => new Response('no', { status: 404 }), null],
      ['http:', () => new Response('<html>', { status: 200 }), null],
      ['http:', () => Promise.reject(new TypeError('offline')), null],
      ['file:', () => json({ os: 'windows' }), null],
    ];
    for (const [protocol, answer, expected] of cases) {
      const { win, stored } = fakeWindow(protocol, answer);
      stored.set('tovra.consoleSession', 's1');
      expect(await probeConsole(win), protocol).toEqual(expected);
    }
    // No session, or one the console no longer takes: a console says so and the page tells why.
    for (const status of [401, 403]) {
      const { win } = fakeWindow('http:', () => new Response('拒绝', { status }));
      expect(await probeConsole(win)).toEqual({ os: '', refused: true });
    }
  });

  it('trades the ticket in its address for a session kept in this origin\'s storage', async () => {
    const { win, fetch, stored, location } = fakeWindow(
      'http:',
      (url, init) => {
        if (url === '/api/session') {
          expect(location.hash).toBe(''); // out of the address before it is spent
          expect(JSON.parse(String(init?.body))).toEqual({ ticket: 'ab12' });
          return json({ session: 'fresh' });
        }
        return json({ os: 'linux' });
      },
      'visible',
      '#ticket=ab12',
    );
    expect(await probeConsole(win)).toEqual({ os: 'linux', session: 'fresh' });
    expect(stored.get('tovra.consoleSession')).toBe('fresh');
    const greeting = fetch.mock.calls.find(([url]) => url === '/api/console')!;
    expect(greeting[1]).toMatchObject({ credentials: 'omit', headers: { 'X-Tovra-Session': 'fresh' } });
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
    const t = createConsoleTransport({ os: 'linux', session: 's1' }, win);
    await expect(t.invoke('get_config', { a: 1 })).resolves.toEqual({ cmd: 'get_config', args: { a: 1 } });
    const call = fetch.mock.calls.find(([url]) => url === '/api/invoke')!;
    expect(call[1]).toMatchObject({ method: 'POST', credentials: 'omit', headers: { 'X-Tovra-Session': 's1' } });
    await expect(t.invoke('save_client_config', {})).rejects.toBe('服务器地址不能为空');
    await expect(t.invoke('start_engine', {})).rejects.toMatchObject({ message: '找不到 frpc', code: 'frpc-missing' });
    await expect(t.invoke('open_working_dir', {})).resolves.toBeNull();
    await expect(t.invoke('stop_engine', {})).rejects.toMatch(/stop_engine.*403/);
    expect(await t.osType()).toBe('linux');
    expect(t.drawsFrame).toBe(true);
  });

  it('delivers stream events to the listeners of their name until they unlisten', async () => {
    const { win, sources, open, win_ } = fakeWindow('http:', () => json({}));
    const t = createConsoleTransport({ os: 'windows', session: 's1' }, win);
    await streamOpen(sources);
    expect(sources.map((s) => s.url)).toEqual([expect.stringMatching(/^\/api\/events\?view=[0-9a-f]{24}$/)]);
    expect(sources[0].headers).toMatchObject({ 'X-Tovra-Session': 's1' });
    const seen: unknown[] = [];
    const off = t.listen('frpc://log', (p) => seen.push(p));
    // Messages may come split anywhere; comments and the retry hint are no messages.
    const batch = JSON.stringify([{ event: 'frpc://log', payload: 'line 1' }, { event: 'frpc://status', payload: {} }, { event: 'frpc://log', payload: 'line 2' }]);
    sources[0].push(`retry: 1000\n: open\n\ndata: ${batch.slice(0, 20)}`);
    sources[0].push(`${batch.slice(20)}\r\n\r\n`);
    sources[0].push('data: not json\n\n');
    sources[0].push(`data: ${JSON.stringify({ event: 'frpc://log', payload: 'not in a batch' })}\n\n`);
    await streamOpen(sources);
    off();
    sources[0].push(`data: ${JSON.stringify([{ event: 'frpc://log', payload: 'line 3' }])}\n\n`);
    await streamOpen(sources);
    expect(seen).toEqual(['line 1', 'line 2']);
    // A stream that ends is opened again a moment later.
    sources[0].end();
    await streamOpen(sources);
    expect(win_.setTimeout).toHaveBeenCalledWith(expect.any(Function), 1000);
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

  it('tells the console on its own stream whether it can be seen and when it goes', async () => {
    const reports = (fetch: ReturnType<typeof fakeWindow>['fetch']) =>
      fetch.mock.calls.filter(([url]) => url === '/api/view').map(([, init]) => ({ keepalive: init?.keepalive, ...JSON.parse(String(init?.body)) }));
    const { win, fetch, sources, document, target } = fakeWindow('http:', () => new Response(null, { status: 204 }));
    createConsoleTransport({ os: 'windows' }, win);
    await streamOpen(sources);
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
    await streamOpen(other.sources);
    const otherView = new URL(other.sources[0].url, 'http://127.0.0.1').searchParams.get('view');
    expect(otherView).not.toBe(view);
    expect(reports(other.fetch)).toEqual([{ view: otherView, state: 'hidden', keepalive: true }]);
  });

  it('says for its own stream whether the lines are shown, once per change and again on reconnecting', async () => {
    const { win, sources, fetch, win_ } = fakeWindow('http:', () => new Response(null, { status: 204 }));
    const t = createConsoleTransport({ os: 'linux' }, win);
    await streamOpen(sources);
    const name = new URL(sources[0].url, 'http://127.0.0.1').searchParams.get('view');
    const views = () =>
      fetch.mock.calls.filter(([url]) => url === '/api/view').map(([, init]) => JSON.parse(String(init?.body))).filter((b) => 'logs' in b);
    expect(views()).toEqual([]);
    t.showLines!(false);
    t.showLines!(false);
    // The stream drops and is opened again: the page's choice is said again.
    sources[0].end();
    await streamOpen(sources);
    (win_.setTimeout.mock.calls[0] as unknown as [() => void])[0]();
    await streamOpen(sources, 2);
    t.showLines!(true);
    expect(views()).toEqual([
      { view: name, logs: false },
      { view: name, logs: false },
      { view: name, logs: true },
    ]);
  });
});
