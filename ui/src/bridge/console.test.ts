import { describe, expect, it, vi } from 'vitest';
import { createConsoleTransport, probeConsole } from './console';

// A window whose fetch answers from a table and whose EventSource the test drives.
function fakeWindow(protocol: string, answer: (url: string, init?: RequestInit) => Response | Promise<Response>) {
  const sources: { url: string; onmessage: ((m: MessageEvent) => void) | null; onopen: (() => void) | null }[] = [];
  const win = {
    location: { protocol },
    fetch: vi.fn(async (url: string, init?: RequestInit) => answer(url, init)),
    open: vi.fn(),
    EventSource: class {
      onmessage: ((m: MessageEvent) => void) | null = null;
      onopen: (() => void) | null = null;
      constructor(public url: string) {
        sources.push(this);
      }
    },
  };
  return { win: win as unknown as Window, fetch: win.fetch, open: win.open, sources };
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
    expect(sources.map((s) => s.url)).toEqual([expect.stringMatching(/^\/api\/events\?view=[a-z0-9-]+$/)]);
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

  it('says for its own stream whether the lines are shown, once per change and again on reconnecting', () => {
    const { win, sources, fetch } = fakeWindow('http:', () => new Response(null, { status: 204 }));
    const t = createConsoleTransport({ os: 'linux' }, win);
    const name = sources[0].url.split('view=')[1];
    const views = () => fetch.mock.calls.filter(([url]) => url === '/api/view').map(([, init]) => JSON.parse(String(init?.body)));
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
