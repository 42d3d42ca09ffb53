// The one doorway between the page and the native core. Everything the front-end asks of the
// core goes through `invoke`, everything the core pushes arrives through `listen`, and the
// window operations of the frameless window go through `appWindow`. Which transport carries
// them (the loopback console, the browser test harness, or an in-memory fake) is decided once at
// start-up by `setTransport`.

import type { CommandName, Commands, EventName, Events } from './contract';

export type Unlisten = () => void;
export type OsType = 'windows' | 'macos' | 'linux';
export type WindowOp = 'minimize' | 'toggleMaximize' | 'close' | 'startDrag' | 'openUrl' | 'pickFrpc';

export interface Transport {
  /**
   * Resolves with the command's answer; rejects with the core's error string, unchanged, or a
   * CoreError carrying the same string when the core named a cause.
   */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  windowOp(op: WindowOp, arg?: string): void;
  osType(): Promise<OsType>;
  /** The host saves the page's downloads itself and says how each ended ("shell://download"). */
  reportsSaves?: boolean;
  /** The window has the browser's own frame and buttons; the page draws no caption buttons. */
  drawsFrame?: boolean;
  /** The host's window can show a file dialog for the frpc program ("shell://frpc-picked"). */
  picksFiles?: boolean;
  /**
   * Whether the page shows log lines as they come. Hidden, the host may send them in larger,
   * rarer batches (up to the console history's length), never fewer than the history keeps.
   */
  showLines?(shown: boolean): void;
}

let transport: Transport | null = null;

export function setTransport(t: Transport): void {
  transport = t;
}

function current(): Transport {
  if (!transport) throw new Error('bridge transport not set');
  return transport;
}

export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type AnswerOf<K extends CommandName> = Commands[K]['answer'];
/** The argument object: optional for a command that takes none. */
export type ArgsParam<K extends CommandName> =
  Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Sends a declared command (see ./contract, written from the core's declaration). */
export function invoke<K extends CommandName>(name: K, ...rest: ArgsParam<K>): Promise<AnswerOf<K>> {
  try {
    return current().invoke(name, (rest[0] ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Unlisten {
  return current().listen(event, handler as (payload: unknown) => void);
}

/** Events the desktop shell itself raises (downloads); not part of the core's contract. */
export interface ShellEvents {
  /** A download the page started: written to `path`, cancelled (no error), or failed. */
  'shell://download': { saved: boolean; path: string; error: string };
  /** The frpc program the user picked in the window's file dialog. */
  'shell://frpc-picked': { path: string };
}

/** True when the host reports how a download ended; a browser saves (or not) on its own. */
export function hostReportsSaves(): boolean {
  return current().reportsSaves === true;
}

/** True when the host's window can pick the frpc program with a file dialog. */
export function hostPicksFiles(): boolean {
  return current().picksFiles === true;
}

/** True when the window's frame (caption buttons, dragging) is the browser's, not the page's. */
export function hostDrawsFrame(): boolean {
  return current().drawsFrame === true;
}

/** Tells the host whether the log lines are on screen now (the Logs tab in a visible window). */
export function showLines(shown: boolean): void {
  current().showLines?.(shown);
}

export function listenShell<E extends keyof ShellEvents>(event: E, handler: (payload: ShellEvents[E]) => void): Unlisten {
  return current().listen(event, handler as (payload: unknown) => void);
}

export const appWindow = {
  minimize(): void {
    current().windowOp('minimize');
  },
  toggleMaximize(): void {
    current().windowOp('toggleMaximize');
  },
  close(): void {
    current().windowOp('close');
  },
  startDrag(): void {
    current().windowOp('startDrag');
  },
  openUrl(url: string): void {
    current().windowOp('openUrl', url);
  },
  /** Asks the window for a file dialog; the choice comes as "shell://frpc-picked". */
  pickFrpc(): void {
    current().windowOp('pickFrpc');
  },
  osType(): Promise<OsType> {
    return current().osType();
  },
};

/** A rejected command whose error the core gave a cause code (see CAUSES in ./contract). */
export class CoreError extends Error {
  constructor(
    message: string,
    readonly code: string,
  ) {
    super(message);
    this.name = 'CoreError';
  }
}

/** The core's rejection: a CoreError when it named a cause, else its text unchanged. */
export function coreRejection(text: unknown, cause: unknown): unknown {
  return typeof text === 'string' && typeof cause === 'string' && cause ? new CoreError(text, cause) : text;
}

/** The cause code of a rejected command, or null when the core named none. */
export function errorCause(e: unknown): string | null {
  return e instanceof CoreError ? e.code : null;
}

/** The text to show for a rejected command: the core's string as is, anything else readable. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
