// Helpers shared by the scripts that drive the real desktop app under X: running tools, waiting,
// finding the app's windows with xdotool/xwininfo, and the page reached through the web view's
// DevTools protocol with the very bridge object the front-end uses.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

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

// The window labelled "main" (its WM_WINDOW_ROLE), whether shown or hidden.
export function mainWindows() {
  return search('--classname', '^tovra$').filter((id) =>
    tryRun('xprop', ['-id', String(id), 'WM_WINDOW_ROLE']).endsWith('"main"'));
}

export function mainWindowId() {
  const ids = mainWindows();
  return ids.length === 1 ? ids[0] : null;
}

export function clickAt(x, y, button = 1) {
  run('xdotool', ['mousemove', String(x), String(y), 'click', String(button)]);
}

// ---------------------------------------------------------------------------------------------
// The page

// Wraps Qt's QWebChannel when the page loads it, so a script reaches the very bridge object the
// front-end uses (as `window.__smoke`) and sees every answer it receives, and every event unless
// `keepEvents` is false (under a flood keeping them alone would grow the page).
export const captureBridge = ({ keepEvents = true } = {}) => `(() => {
  let wrapped;
  Object.defineProperty(window, 'QWebChannel', {
    configurable: true,
    get: () => wrapped,
    set: (Real) => {
      wrapped = function (transport, ready) {
        return new Real(transport, (channel) => {
          const bridge = channel.objects.bridge;
          const smoke = { bridge, events: [], answerOrder: [], pending: new Map(), nextId: 1000000 };
          bridge.answered.connect((id, ok, json) => {
            const p = smoke.pending.get(id);
            if (!p) return;
            smoke.pending.delete(id);
            smoke.answerOrder.push(id);
            p({ ok, value: JSON.parse(json) });
          });
          if (${keepEvents}) {
            bridge.eventsEmitted.connect((batch) => {
              for (const [name, payload] of JSON.parse(batch)) smoke.events.push({ name, payload });
            });
          }
          smoke.send = (name, args) => {
            const id = smoke.nextId++;
            const answer = new Promise((resolve) => smoke.pending.set(id, resolve));
            bridge.invoke(id, name, JSON.stringify(args ?? {}));
            return { id, answer };
          };
          smoke.call = (name, args) => smoke.send(name, args).answer;
          window.__smoke = smoke;
          ready(channel);
        });
      };
    },
  });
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
    await client.Page.addScriptToEvaluateOnNewDocument({ source: captureBridge() });
    const page = new Page(client);
    await page.reload();
    return page;
  }

  constructor(client) {
    this.client = client;
  }

  async reload() {
    await this.client.Page.reload({ ignoreCache: true });
    await waitFor('the bridge in the page', () => this.eval('!!window.__smoke && document.readyState === "complete"'), 30000);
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
