import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import { invoke, listen, type Unlisten } from '../bridge';
import { appendLines, HISTORY_LIMIT, historyFrom, startRun, type LogEntry } from '../lib/logConsole';
import type { EngineView, TunnelStatus } from '../lib/tunnelState';
import type { EngineState, EngineStatus, TunnelSummary } from '../lib/types';
import { monoNow } from '../lib/tunnelState';
import { t } from '../i18n';
import { useUiStore } from './ui';

export const LOG_LIMIT = 500;
/** The least time between two updates of the shown log lines, in ms. */
export const LOG_FLUSH_MS = 100;
/**
 * The same while lines pour in (at least LOG_BUSY_LINES came in the last update). Each update
 * draws every row in view anew, and under a flood those are all new lines: four updates a second
 * leave the page far less to build and collect, and the newest line is still under half a second
 * old.
 */
export const LOG_FLUSH_BUSY_MS = 250;
export const LOG_BUSY_LINES = 100;

/** The frpc the core runs: its state, what it reports per tunnel, and its output. */
export const useEngineStore = defineStore('engine', () => {
  const status = ref<EngineState>('stopped');
  const pid = ref<number | null>(null);
  // At most LOG_LIMIT lines, replaced as a whole (never changed in place) once per frame.
  const logs = shallowRef<string[]>([]);
  const lastError = ref<string | null>(null);
  const lastErrorCause = ref<string | null>(null);
  const frpcPath = ref<string | null>(null);
  /** The release of the frpc that last started, and whether the test command runs against it. */
  const frpcVersion = ref<string | null>(null);
  const frpcSupport = ref<'tested' | 'untested' | null>(null);
  /** When the next automatic start is due, on this page's monotonic clock (monoNow). */
  const nextAttemptAt = ref<number | null>(null);
  /** The overall state as the core sums it up; the tray draws the same record. */
  const summary = ref<TunnelSummary>({ state: 'idle', running: 0, wanted: 0, text: '', detail: '' });
  const attempts = ref(0);
  // Replaced whole with every report and never edited in place; shallow, so thousands of
  // reports are not each wrapped for change tracking.
  const tunnels = shallowRef<TunnelStatus[]>([]);
  /** Whether a per-tunnel report has come since launch (after that, a tunnel without one is not up yet). */
  const tunnelReports = ref(false);
  // Replaced whole on every change and never edited in place; shallow, so a flood's entries are
  // not each wrapped for change tracking.
  const history = shallowRef<LogEntry[]>([]);

  /** The reports by tunnel name, built once per event. The first report of a name wins, as a search would find it. */
  const tunnelByName = computed(() => {
    const byName = new Map<string, TunnelStatus>();
    for (const t of tunnels.value) if (!byName.has(t.name)) byName.set(t.name, t);
    return byName;
  });

  const running = computed(() => status.value === 'starting' || status.value === 'connected');
  /** Whether frpc runs or a restart of it is planned. */
  const active = computed(() => running.value || nextAttemptAt.value != null);

  let unlisteners: Unlisten[] = [];

  // Lines that arrived since the last frame. A flood brings hundreds per frame; the page takes
  // them in once per frame and never holds more than the console history keeps.
  let pendingLogs: string[] = [];
  let logFrame = false;
  let lastLogFlush = 0;
  let logBusy = false;

  // The lines that arrived before go to the console history first: the ring replaces the window,
  // not the history.
  function replaceLogs(lines: string[]) {
    flushLogs();
    logs.value = lines.slice(-LOG_LIMIT);
  }

  function flushLogs(): void {
    logFrame = false;
    if (pendingLogs.length === 0) return;
    lastLogFlush = Date.now();
    const added = pendingLogs;
    logBusy = added.length >= LOG_BUSY_LINES;
    pendingLogs = [];
    const next = added.length >= LOG_LIMIT ? added : logs.value.concat(added);
    logs.value = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
    history.value = appendLines(history.value, added);
  }

  // frpc was started anew; the lines that follow are the new run's. The previous run's lines
  // stay in the console history, behind a separator.
  function beginRun() {
    flushLogs();
    history.value = startRun(history.value);
    logs.value = [];
  }

  function appendLog(line: string) {
    pendingLogs.push(line);
    if (pendingLogs.length > HISTORY_LIMIT) pendingLogs.splice(0, pendingLogs.length - HISTORY_LIMIT);
    if (logFrame) return;
    logFrame = true;
    // Ten updates a second keep the log live without churning the page; four under a flood.
    const wait = lastLogFlush + (logBusy ? LOG_FLUSH_BUSY_MS : LOG_FLUSH_MS) - Date.now();
    const onFrame = () => {
      if (typeof requestAnimationFrame === 'function') requestAnimationFrame(flushLogs);
      else setTimeout(flushLogs, 16);
    };
    if (wait > 0) setTimeout(onFrame, wait);
    else onFrame();
  }

  function applyEngineFields(s: EngineStatus) {
    status.value = s.status;
    pid.value = s.pid ?? null;
    lastError.value = s.lastError ?? null;
    lastErrorCause.value = s.lastErrorCause ?? null;
    frpcPath.value = s.frpcPath ?? null;
    frpcVersion.value = s.frpcVersion ?? null;
    frpcSupport.value = s.frpcSupport ?? null;
    // The core sends how long is left, not a time of day: neither clock's jumps can fake a
    // countdown.
    nextAttemptAt.value = typeof s.retryInMs === 'number' ? monoNow() + s.retryInMs : null;
    if (s.summary) summary.value = s.summary;
    attempts.value = typeof s.attempts === 'number' ? s.attempts : 0;
    if (s.status === 'stopped' && nextAttemptAt.value == null) tunnels.value = [];
  }

  function applyStatus(s: EngineStatus) {
    applyEngineFields(s);
    replaceLogs(Array.isArray(s.logs) ? s.logs : []);
  }

  /** The status read at start-up: its lines also open the console history. */
  function loadStatus(s: EngineStatus) {
    applyStatus(s);
    history.value = historyFrom(logs.value);
  }

  const engineView = computed<EngineView>(() => ({
    status: status.value,
    lastError: lastError.value,
    lastErrorCause: lastErrorCause.value,
    nextAttemptAt: nextAttemptAt.value,
    attempts: attempts.value,
  }));

  function subscribe() {
    for (const u of unlisteners) u();
    unlisteners = [
      listen('frpc://log', (line: unknown) => {
        // One line, or a batch of lines in order.
        if (Array.isArray(line)) for (const l of line) appendLog(String(l));
        else appendLog(String(line));
      }),
      // Lines travel as log events; a status carries the state alone.
      listen('frpc://status', (s) => applyEngineFields(s)),
      listen('frpc://run', () => beginRun()),
      listen('frpc://tunnels', (list) => {
        tunnelReports.value = true;
        tunnels.value = Array.isArray(list) ? list : [];
      }),
    ];
  }

  function dispose() {
    for (const u of unlisteners) u();
    unlisteners = [];
  }

  async function refreshTunnels() {
    try {
      const list = await invoke('get_tunnel_status');
      if (Array.isArray(list)) {
        tunnelReports.value = true;
        tunnels.value = list;
      }
    } catch {
      // A core without per-tunnel reports: rows follow the engine's state alone.
    }
  }

  /** A report left from a tunnel's last run says nothing about the next one. */
  function forgetReport(name: string) {
    tunnels.value = tunnels.value.filter((t) => t.name !== name);
  }

  async function retryNow() {
    try {
      applyEngineFields(await invoke('retry_engine'));
    } catch (e) {
      useUiStore().showError(e, { gone: () => status.value === 'connected' });
    }
  }

  async function stopEngine(silent = false) {
    applyStatus(await invoke('stop_engine'));
    if (!silent) useUiStore().showToast(t('store.stopped'));
  }

  return {
    status,
    pid,
    logs,
    lastError,
    lastErrorCause,
    frpcPath,
    frpcVersion,
    frpcSupport,
    nextAttemptAt,
    summary,
    attempts,
    tunnels,
    tunnelByName,
    tunnelReports,
    history,
    running,
    active,
    engineView,
    applyStatus,
    loadStatus,
    subscribe,
    dispose,
    refreshTunnels,
    forgetReport,
    retryNow,
    stopEngine,
  };
});
