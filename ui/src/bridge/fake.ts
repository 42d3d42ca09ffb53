// In-memory transport for unit tests and for rendering the page without a core.
import { coreRejection, type AnswerOf, type ArgsOf, type OsType, type Transport, type Unlisten, type WindowOp } from './index';
import type { CommandName, EventName, Events } from './contract';

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;
/** A handler of one declared command: its declared arguments in, its declared answer out. */
export type CommandHandler<K extends CommandName> = (args: ArgsOf<K>) => AnswerOf<K> | Promise<AnswerOf<K>>;

export interface FakeCall {
  name: string;
  args: Record<string, unknown>;
}

export class FakeTransport implements Transport {
  readonly calls: FakeCall[] = [];
  readonly windowOps: { op: WindowOp; arg?: string }[] = [];
  os: OsType = 'windows';
  /** As the desktop host: downloads are saved by the host, which reports how each ended. */
  reportsSaves = false;
  picksFiles = false;
  drawsFrame = false;
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private fallback?: Handler) {}

  /** Answers `name` with the handler's result; a thrown value or rejected promise becomes the error. */
  on<K extends CommandName>(name: K, handler: CommandHandler<K>): this;
  on<K extends CommandName>(name: K, answer: AnswerOf<K>): this;
  on(name: CommandName, handler: unknown): this {
    this.handlers.set(name, typeof handler === 'function' ? (handler as Handler) : () => handler);
    return this;
  }

  /** The answer of `name` as set now, so a test can wrap it. */
  handler(name: CommandName): Handler | undefined {
    return this.handlers.get(name);
  }

  /** The commands this fake answers. */
  handled(): string[] {
    return [...this.handlers.keys()];
  }

  /** Makes `name` fail with `message` (and the cause code, when given), as the core would. */
  fail(name: CommandName, message: string, cause?: string): this {
    return this.on(name, () => {
      throw coreRejection(message, cause);
    });
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    // Keep what the caller sent at that moment; the store mutates its working copy afterwards.
    this.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    const h = this.handlers.get(name) ?? this.fallback;
    if (!h) return Promise.reject(`unknown command: ${name}`);
    try {
      return Promise.resolve(h(args ?? {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  windowOp(op: WindowOp, arg?: string): void {
    this.windowOps.push(arg === undefined ? { op } : { op, arg });
  }

  osType(): Promise<OsType> {
    return Promise.resolve(this.os);
  }
}
