// Transport for the browser end-to-end harness. The harness installs `window.__tovraHost`
// before any page script runs and forwards each command to a headless core process; it
// delivers the core's events by calling `window.__tovraEmit(name, payload)`.
import { coreRejection, type Transport, type Unlisten, type WindowOp } from './index';

export interface HostBinding {
  invoke(name: string, argsJson: string): Promise<{ ok?: unknown; err?: string; cause?: string }>;
  windowOp?(op: string, arg?: string): void | Promise<void>;
  osType?(): Promise<string> | string;
}

declare global {
  interface Window {
    __tovraHost?: HostBinding;
    __tovraEmit?: (name: string, payload: unknown) => void;
  }
}

export function createHostTransport(host: HostBinding, win: Window = window): Transport {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  win.__tovraEmit = (name, payload) => {
    for (const h of [...(listeners.get(name) ?? [])]) h(payload);
  };
  return {
    async invoke(name, args) {
      const answer = await host.invoke(name, JSON.stringify(args ?? {}));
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
    windowOp(op: WindowOp, arg?: string) {
      void host.windowOp?.(op, arg);
    },
    async osType() {
      const os = await host.osType?.();
      return os === 'macos' || os === 'linux' ? os : 'windows';
    },
  };
}
