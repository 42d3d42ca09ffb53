// What each tunnel row and the summary line say, from the engine's status and the per-tunnel
// state frpc reports. A switch says what the user wants; these say what is really happening.
import type { TunnelStatus } from '../bridge/contract';
import type { EngineState, ProxyRule } from './types';
import { shortReason } from './errors';

export type { TunnelStatus };

export type RowState = 'off' | 'connecting' | 'running' | 'failed' | 'disconnected' | 'retrying';

export interface RowView {
  state: RowState;
  label: string;
  /** Why the tunnel does not run, in plain words; null when there is nothing to explain. */
  reason: string | null;
}

export interface EngineView {
  status: EngineState;
  lastError: string | null;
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

export function recovering(engine: EngineView): boolean {
  return engine.nextAttemptAt != null;
}

/**
 * `reported`: the core reports each tunnel's state, so a wanted tunnel missing from `tunnels` is
 * one frpc has not taken up yet, not one that runs.
 */
export function rowView(p: ProxyRule, engine: EngineView, tunnels: TunnelStatus[], now: number, reported = false): RowView {
  if (!p.enabled) return { state: 'off', label: '未开启', reason: null };
  if (recovering(engine)) {
    return {
      state: 'retrying',
      label: `${secondsUntil(engine.nextAttemptAt!, now)} 秒后重试`,
      reason: engine.lastError ? shortReason(engine.lastError) : null,
    };
  }
  if (engine.status === 'stopped') {
    return { state: 'disconnected', label: '已断开', reason: engine.lastError ? shortReason(engine.lastError) : null };
  }
  const t = tunnels.find((x) => x.name === p.name);
  // frpc runs the tunnel, but what it forwards to does not answer.
  if (t?.cause === 'local-service-down') return { state: 'failed', label: '本地服务无法连接', reason: t.error || null };
  if (t) {
    switch (t.state) {
      case 'running':
        return { state: 'running', label: '运行中', reason: null };
      case 'startError':
      case 'checkFailed':
        return { state: 'failed', label: '启动失败', reason: shortReason(t.error || engine.lastError || '') || null };
      case 'closed':
        return { state: 'disconnected', label: '已断开', reason: t.error ? shortReason(t.error) : null };
      case 'waiting':
        return engine.status === 'abnormal'
          ? { state: 'disconnected', label: '已断开', reason: engine.lastError ? shortReason(engine.lastError) : null }
          : { state: 'connecting', label: '连接中', reason: null };
      default:
        break;
    }
  }
  // Without a report for this tunnel the engine's own state is all there is.
  switch (engine.status) {
    case 'connected':
      return reported ? { state: 'connecting', label: '连接中', reason: null } : { state: 'running', label: '运行中', reason: null };
    case 'abnormal':
      return { state: 'failed', label: '启动失败', reason: engine.lastError ? shortReason(engine.lastError) : null };
    default:
      return { state: 'connecting', label: '连接中', reason: null };
  }
}
