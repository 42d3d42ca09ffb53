// Transport for the desktop app: Qt's web channel to the shell's bridge object.
//
// Commands go out as invoke(id, name, argsJson) and come back as answered(id, ok, json); core
// events arrive in batches as eventsEmitted('[[name, payload], ...]'). After handling a batch
// the page confirms with eventsDelivered() once it has drawn the next frame; the shell holds the
// following batch until then, so a page that falls behind never has a queue of events in front
// of its answers. Answers and payloads travel as JSON text so records keep the key order the
// core wrote. The channel's client script, qwebchannel.js, comes
// from Qt itself and is served by the app's own scheme beside index.html.
import { coreRejection, type OsType, type Transport, type Unlisten, type WindowOp } from './index';

interface QtSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

/** The shell's bridge object as the web channel presents it. */
export interface QtBridge {
  invoke(id: number, name: string, argsJson: string): void;
  /** (id, ok, json, cause): cause is the error's cause code, empty when none. */
  answered: QtSignal<[number, boolean, string, string?]>;
  eventsEmitted: QtSignal<[string]>;
  eventsDelivered(): void;
  minimize(): void;
  toggleMaximize(): void;
  close(): void;
  startDrag(): void;
  openUrl(url: string): void;
  osType: string;
}

type QWebChannelCtor = new (
  transport: unknown,
  ready: (channel: { objects: Record<string, unknown> }) => void,
) => unknown;

declare global {
  interface Window {
    QWebChannel?: QWebChannelCtor;
  }
}

function loadChannelClient(win: Window): Promise<QWebChannelCtor> {
  if (win.QWebChannel) return Promise.resolve(win.QWebChannel);
  return new Promise((resolve, reject) => {
    const done = () =>
      win.QWebChannel ? resolve(win.QWebChannel) : reject(new Error('qwebchannel.js defined no QWebChannel'));
    const failed = () => reject(new Error('qwebchannel.js could not be loaded'));
    // index.html starts the fetch with the bundle's; wait for that one when it is still under way.
    let script = win.document.getElementById('qwebchannel') as HTMLScriptElement | null;
    if (script?.dataset.state === 'load') return done();
    if (!script || script.dataset.state === 'error') {
      script = win.document.createElement('script');
      script.src = 'qwebchannel.js';
      win.document.head.appendChild(script);
    }
    script.addEventListener('load', done);
    script.addEventListener('error', failed);
  });
}

/** Connects to the shell's bridge over the page's web channel. */
export async function connectBridge(win: Window = window): Promise<QtBridge> {
  const transport = win.qt?.webChannelTransport;
  if (!transport) throw new Error('no Qt web channel in this page');
  const QWebChannel = await loadChannelClient(win);
  return new Promise((resolve, reject) => {
    new QWebChannel(transport, (channel) => {
      const bridge = channel.objects.bridge as QtBridge | undefined;
      if (bridge) resolve(bridge);
      else reject(new Error('the web channel carries no bridge object'));
    });
  });
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function createBridgeTransport(bridge: QtBridge): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  bridge.answered.connect((id, ok, json, cause) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const parsed = parseJson(json);
    // The core's error is a JSON string; it reaches the caller unchanged, with its cause if any.
    if (!parsed.ok) call.reject(ok ? `无法读取命令的应答: ${json}` : json);
    else if (ok) call.resolve(parsed.value);
    else call.reject(coreRejection(parsed.value, cause));
  });

  const dispatch = (name: string, payload: unknown) => {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (e) {
        // One failing subscriber must not keep the event from the others.
        console.error(e);
      }
    }
  };
  const afterFrame = (fn: () => void) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
    else setTimeout(fn, 16);
  };

  bridge.eventsEmitted.connect((batchJson) => {
    const parsed = parseJson(batchJson);
    if (parsed.ok && Array.isArray(parsed.value)) {
      for (const event of parsed.value as unknown[]) {
        if (Array.isArray(event) && typeof event[0] === 'string') dispatch(event[0], event[1]);
      }
    }
    afterFrame(() => bridge.eventsDelivered());
  });
  // A reloaded page tells the shell it is ready for events again.
  bridge.eventsDelivered();

  return {
    invoke(name, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        bridge.invoke(id, name, JSON.stringify(args ?? {}));
      });
    },
    listen(event, handler): Unlisten {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    windowOp(op: WindowOp, arg?: string) {
      if (op === 'openUrl') bridge.openUrl(arg ?? '');
      else bridge[op]();
    },
    osType() {
      const os = bridge.osType;
      return Promise.resolve<OsType>(os === 'macos' || os === 'linux' ? os : 'windows');
    },
    reportsSaves: true,
  };
}

export async function createWebChannelTransport(win: Window = window): Promise<Transport> {
  return createBridgeTransport(await connectBridge(win));
}
