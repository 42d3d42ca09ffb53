// Helpers shared by the scripts that drive the real desktop app under X: running tools, waiting,
// launching the app, finding its windows and tray icon with xdotool/xwininfo, and the page
// reached through the window's DevTools protocol, speaking to the console as the front-end does.
//
// The app is two processes: the resident host `tovra` (tray, core, console) and the window
// `tovra-window`, started when the window is asked for and gone when it is closed.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import CDP from 'chrome-remote-interface';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts }).trim();
}

export function tryRun(cmd, args) {
  try {
    return run(cmd, args);
  } catch {
    return '';
  }
}

export async function waitFor(what, fn, timeout = 15000, interval = 100) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

export { freePort } from '../support/ports.mjs';

// True once something accepts connections on 127.0.0.1:port.
export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// A loopback service that sends back whatever it reads; its port is echo.address().port.
export async function startEcho() {
  const echo = net.createServer((s) => s.on('data', (d) => s.write(d)));
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  return echo;
}

// What the service behind a public port answers to text, or null while nothing answers.
export function echoThrough(port, text) {
  return new Promise((resolve) => {
    let got = '';
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    socket.setTimeout(2000, () => { socket.destroy(); resolve(null); });
    socket.on('data', (d) => {
      got += d;
      if (got.length >= text.length) { socket.destroy(); resolve(got); }
    });
    socket.on('error', () => resolve(null));
    socket.on('close', () => resolve(got.length >= text.length ? got : null));
  });
}

// ---------------------------------------------------------------------------------------------
// Windows

export function geometry(id) {
  const info = run('xwininfo', ['-id', String(id)]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State:\s+IsViewable/.test(info),
  };
}

export function search(...args) {
  return tryRun('xdotool', ['search', ...args]).split('\n').filter(Boolean).map(Number);
}

// The X resource names of the host (its tray icon and menu) and of the window process (the window
// and its dialogs).
export const HOST_CLASS = '^tovra$';
export const WINDOW_CLASS = '^tovra-window$';

// The window labelled "main" (its WM_WINDOW_ROLE), whether shown or hidden.
export function mainWindows() {
  return search('--classname', WINDOW_CLASS).filter((id) =>
    tryRun('xprop', ['-id', String(id), 'WM_WINDOW_ROLE']).endsWith('"main"'));
}

export function mainWindowId() {
  const ids = mainWindows();
  return ids.length === 1 ? ids[0] : null;
}

export function clickAt(x, y, button = 1) {
  run('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
}

// The main window once it is shown, waiting for the window process to start when it must.
export function shownMainWindow(timeout = 60000) {
  return waitFor('the main window', () => {
    const id = mainWindowId();
    return id && geometry(id).mapped ? id : null;
  }, timeout, 100);
}

export function clientList() {
  const line = tryRun('xprop', ['-root', '_NET_CLIENT_LIST']);
  return (line.split('#')[1] ?? '').split(',').map((s) => Number.parseInt(s.trim(), 16)).filter(Number.isFinite);
}

export function activeWindow() {
  return Number(tryRun('xdotool', ['getactivewindow']));
}

export function isShownAndFocused(id) {
  const state = tryRun('xprop', ['-id', String(id), '_NET_WM_STATE']);
  return geometry(id).mapped && !state.includes('_NET_WM_STATE_HIDDEN') && activeWindow() === id;
}

// ---------------------------------------------------------------------------------------------
// The tray

// Our icon inside the tray: a visible window of the host that is small enough to be an icon.
export function trayIconIds() {
  return search('--onlyvisible', '--classname', HOST_CLASS).filter((id) => {
    const g = geometry(id);
    return g.width < 64 && g.height < 64;
  });
}

export async function clickTrayIcon(button) {
  // Two presses closer than the double-click interval make a double click, which shows nothing.
  await sleep(600);
  const [icon] = trayIconIds();
  assert.ok(icon, 'the tray icon is not there');
  const g = geometry(icon);
  clickAt(g.x + Math.floor(g.width / 2), g.y + Math.floor(g.height / 2), button);
}

// The tray menu's entries in the order the keyboard reaches them (the separator is skipped). The
// summary line on top opens the window too.
export const TRAY_ITEM = { summary: 0, restart: 1, show: 2, quit: 3 };

// Opens the tray menu and picks the entry at `index` with the keyboard; `shoot` (if given) is
// called once the menu is open.
export async function chooseTrayItem(index, shoot) {
  const before = new Set(search('--onlyvisible', '--classname', HOST_CLASS));
  await clickTrayIcon(3);
  const menu = await waitFor('the tray menu', () =>
    search('--onlyvisible', '--classname', HOST_CLASS).find((id) => !before.has(id)),
  );
  if (shoot) shoot();
  const keys = [...Array(index + 1).fill('Down'), 'Return'];
  run('xdotool', ['key', '--delay', '60', ...keys]);
  return menu;
}

// ---------------------------------------------------------------------------------------------
// Processes

export function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Starts a program (the app) with `env`; the child keeps what it wrote on stderr and a promise
// of its end.
export function launch(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export function exitWithin(child, ms) {
  return Promise.race([child.exited, sleep(ms).then(() => null)]);
}

// The window processes running as children of the host `pid`.
export function windowProcesses(pid) {
  return tryRun('pgrep', ['-P', String(pid), '-x', 'tovra-window']).split('\n').filter(Boolean).map(Number);
}

// ---------------------------------------------------------------------------------------------
// The page

// Installs `window.__smoke` before the page's own scripts run: it sends commands to the console
// as the front-end does (and sees the order their answers come back in), asks for the window's
// caption operations, and keeps every event the page's stream receives unless `keepEvents` is
// false (under a flood keeping them alone would grow the page).
export const captureConsole = ({ keepEvents = true } = {}) => `(() => {
  const smoke = { events: [], answerOrder: [], answeredAt: new Map(), pending: new Map(), nextId: 1000000 };
  if (${keepEvents}) {
    // The page reads its event stream through fetch: a copy of each stream's bytes is read here.
    const realFetch = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const res = await realFetch(input, init);
      if (!String(input).startsWith('/api/events') || !res.body) return res;
      const [mine, theirs] = res.body.tee();
      (async () => {
        const reader = mine.getReader();
        const decoder = new TextDecoder();
        let text = '';
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          text += decoder.decode(value, { stream: true });
          let end;
          while ((end = text.indexOf('\\n')) >= 0) {
            const line = text.slice(0, end);
            text = text.slice(end + 1);
            if (!line.startsWith('data: ')) continue;
            try {
              for (const e of JSON.parse(line.slice(6))) smoke.events.push({ name: e.event, payload: e.payload });
            } catch {}
          }
        }
      })().catch(() => {});
      return new Response(theirs, { status: res.status, statusText: res.statusText, headers: res.headers });
    };
  }
  // The page trades its address's ticket for its session as it starts: a command sent by the
  // test before that waits for it, as the page's own would.
  const session = async () => {
    for (let i = 0; i < 200 && !sessionStorage.getItem('tovra.consoleSession'); i++) await new Promise((r) => setTimeout(r, 25));
    return sessionStorage.getItem('tovra.consoleSession') ?? '';
  };
  const post = async (path, body) => fetch(path, { method: 'POST', credentials: 'omit',
    headers: { 'Content-Type': 'application/json', 'X-Tovra-Session': await session() },
    body: JSON.stringify(body) });
  smoke.send = (name, args) => {
    const id = smoke.nextId++;
    const answer = post('/api/invoke', { cmd: name, args: args ?? {} }).then((r) => r.json()).then((a) => {
      smoke.pending.delete(id);
      smoke.answerOrder.push(id);
      smoke.answeredAt.set(id, performance.now());
      return 'err' in a ? { ok: false, value: a.err } : { ok: true, value: a.ok };
    });
    smoke.pending.set(id, answer);
    return { id, answer };
  };
  smoke.call = (name, args) => smoke.send(name, args).answer;
  smoke.windowOp = (op) => post('/api/window', { op }).then((r) => r.status);
  window.__smoke = smoke;
})();`;

export class Page {
  static async attach(port) {
    const target = await waitFor('the page in DevTools', async () => {
      const list = await CDP.List({ host: '127.0.0.1', port });
      return list.find((t) => t.type === 'page');
    }, 30000, 250);
    const client = await CDP({ host: '127.0.0.1', port, target });
    await client.Page.enable();
    await client.Runtime.enable();
    await client.Page.addScriptToEvaluateOnNewDocument({ source: captureConsole() });
    const page = new Page(client);
    await page.reload();
    return page;
  }

  constructor(client) {
    this.client = client;
  }

  async reload() {
    await this.client.Page.reload({ ignoreCache: true });
    // The page mounts once it has its first answers from the console, after the load event.
    await waitFor('the page mounted', () => this.eval('!!window.__smoke && document.readyState === "complete" && !!document.querySelector("[data-tab]")'), 30000);
  }

  async eval(expression, { userGesture = false } = {}) {
    const r = await this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, userGesture });
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  call(name, args = {}) {
    return this.eval(`__smoke.call(${JSON.stringify(name)}, ${JSON.stringify(args)})`);
  }

  async ok(name, args = {}) {
    const a = await this.call(name, args);
    assert.ok(a.ok, `${name} failed: ${JSON.stringify(a.value)}`);
    return a.value;
  }

  // Screen coordinates of the centre of the first element matching `selector`.
  async centreOf(selector, windowId) {
    const r = await this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null; const b = e.getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()`);
    assert.ok(r, `nothing matches ${selector}`);
    const g = geometry(windowId);
    return [Math.round(g.x + r[0]), Math.round(g.y + r[1])];
  }

  async url() {
    return this.eval('location.href');
  }
}
