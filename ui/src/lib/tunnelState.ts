// What each tunnel row and the summary line say, from the engine's status and the per-tunnel
// state frpc reports. A switch says what the user wants; these say what is really happening.
import type { TunnelStatus } from '../bridge/contract';
import type { EngineState, ProxyRule } from './types';
import { shortReason } from './errors';
import { t as tr } from '../i18n';

export type { TunnelStatus };

export type RowState = 'off' | 'connecting' | 'running' | 'failed' | 'disconnected' | 'retrying';

export interface RowView {
  state: RowState;
  label: string;
  /** Why the tunnel does not run, in plain words; null when there is nothing to explain. */
  reason: string | null;
  /** The core's cause code for the reason, when it named one. */
  cause?: string | null;
}

export interface EngineView {
  status: EngineState;
  lastError: string | null;
  /** The core's cause code for lastError; null when it named none. */
  lastErrorCause?: string | null;
  /** When the next automatic start is due (monoNow), while recovering. */
  nextAttemptAt: number | null;
  attempts: number;
}

/** Milliseconds on a clock that only moves forward (not the time of day). */
export function monoNow(): number {
  return performance.now();
}

/** Whole seconds until `at`, never below zero. */
export function secondsUntil(at: number, now: number): number {
  return Math.max(0, Math.ceil((at - now) / 1000));
}

function engineReason(engine: EngineView): string | null {
  return engine.lastError ? shortReason(engine.lastErrorCause, engine.lastError) : null;
}

/** The row with the cause its reason came from, so a notice about it can offer that cause's action. */
function withCause(view: RowView, cause: string | null | undefined): RowView {
  return view.reason && cause ? { ...view, cause } : view;
}

export function recovering(engine: EngineView): boolean {
  return engine.nextAttemptAt != null;
}

/**
 * `reported`: the core reports each tunnel's state, so a wanted tunnel missing from `tunnels` is
 * one frpc has not taken up yet, not one that runs.
 */
/** frpc's reports by tunnel name, so a list of thousands looks each row up once, not by search. */
export type TunnelLookup = TunnelStatus[] | ReadonlyMap<string, TunnelStatus>;

export function rowView(p: ProxyRule, engine: EngineView, tunnels: TunnelLookup, now: number, reported = false): RowView {
  if (!p.enabled) return { state: 'off', label: tr('row.off'), reason: null };
  if (recovering(engine)) {
    const label = tr('row.retryIn', { seconds: secondsUntil(engine.nextAttemptAt!, now) });
    return withCause({ state: 'retrying', label, reason: engineReason(engine) }, engine.lastErrorCause);
  }
  if (engine.status === 'stopped') {
    return withCause({ state: 'disconnected', label: tr('row.disconnected'), reason: engineReason(engine) }, engine.lastErrorCause);
  }
  const t = Array.isArray(tunnels) ? tunnels.find((x) => x.name === p.name) : tunnels.get(p.name);
  // frpc runs the tunnel, but what it forwards to does not answer.
  if (t?.cause === 'local-service-down') return withCause({ state: 'failed', label: tr('row.localDown'), reason: t.error || null }, t.cause);
  if (t) {
    switch (t.state) {
      case 'running':
        return { state: 'running', label: tr('row.running'), reason: null };
      case 'startError':
      case 'checkFailed':
        return t.error
          ? withCause({ state: 'failed', label: tr('row.startFailed'), reason: shortReason(t.cause, t.error) || null }, t.cause)
          : withCause({ state: 'failed', label: tr('row.startFailed'), reason: engineReason(engine) }, engine.lastErrorCause);
      case 'closed':
        return withCause({ state: 'disconnected', label: tr('row.disconnected'), reason: t.error ? shortReason(t.cause, t.error) : null }, t.cause);
      case 'waiting':
        return engine.status === 'abnormal'
          ? withCause({ state: 'disconnected', label: tr('row.disconnected'), reason: engineReason(engine) }, engine.lastErrorCause)
          : { state: 'connecting', label: tr('row.connecting'), reason: null };
      default:
        break;
    }
  }
  // Without a report for this tunnel the engine's own state is all there is.
  switch (engine.status) {
    case 'connected':
      return reported ? { state: 'connecting', label: tr('row.connecting'), reason: null } : { state: 'running', label: tr('row.running'), reason: null };
    case 'abnormal':
      return withCause({ state: 'failed', label: tr('row.startFailed'), reason: engineReason(engine) }, engine.lastErrorCause);
    default:
      return { state: 'connecting', label: tr('row.connecting'), reason: null };
  }
}
