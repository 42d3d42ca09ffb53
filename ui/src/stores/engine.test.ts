import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadedStore, proxy, status } from '../test/fakeCore';
import { LOG_BUSY_LINES, LOG_FLUSH_BUSY_MS, LOG_FLUSH_MS } from './engine';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
// The next update of the shown lines: updates are at least LOG_FLUSH_MS apart, then wait for a frame.
const nextLogUpdate = async () => {
  await new Promise((resolve) => setTimeout(resolve, LOG_FLUSH_MS));
  await nextFrame();
};

describe('events', () => {
  it('keeps the last 500 log lines, taken in once per frame', async () => {
    const { t, engine } = await loadedStore();
    for (let i = 1; i <= 501; i++) t.emit('frpc://log', `line ${i}`);
    expect(engine.logs).toEqual([]);
    await nextFrame();
    expect(engine.logs).toHaveLength(500);
    expect(engine.logs[0]).toBe('line 2');
    expect(engine.logs[499]).toBe('line 501');
  });

  it('spaces the updates of a steady stream, so a flood leaves frames for clicks', async () => {
    const { t, engine } = await loadedStore();
    t.emit('frpc://log', 'first');
    await nextFrame();
    expect(engine.logs).toEqual(['first']);
    t.emit('frpc://log', 'second');
    await nextFrame();
    expect(engine.logs).toEqual(['first']);
    await nextLogUpdate();
    expect(engine.logs).toEqual(['first', 'second']);
  });

  it('updates less often while lines pour in, and again ten times a second once they slow', async () => {
    const { t, engine } = await loadedStore();
    const burst = (tag: string) => {
      for (let i = 0; i < LOG_BUSY_LINES; i++) t.emit('frpc://log', `${tag} ${i}`);
    };
    burst('a');
    await nextFrame();
    burst('b');
    await nextLogUpdate();
    // A flood's update came last: the next one waits the longer spacing.
    expect(engine.logs.at(-1)).toBe('a 99');
    await new Promise((resolve) => setTimeout(resolve, LOG_FLUSH_BUSY_MS));
    await nextFrame();
    expect(engine.logs.at(-1)).toBe(`b ${LOG_BUSY_LINES - 1}`);
    // A single line after it is not a flood: the update after that comes at the usual pace.
    await new Promise((resolve) => setTimeout(resolve, LOG_FLUSH_BUSY_MS));
    t.emit('frpc://log', 'one');
    await nextFrame();
    t.emit('frpc://log', 'two');
    await nextLogUpdate();
    expect(engine.logs.at(-1)).toBe('two');
  });

  it('starts the lines afresh only at a new run, never from a status', async () => {
    const { t, engine } = await loadedStore();
    t.emit('frpc://log', 'kept');
    t.emit('frpc://status', status({ status: 'connected', pid: 9 }));
    await nextLogUpdate();
    expect(engine.logs).toEqual(['kept']);
    expect(engine.pid).toBe(9);
    t.emit('frpc://log', 'last of the old run');
    t.emit('frpc://run', { pid: 10 });
    t.emit('frpc://log', 'z');
    await nextLogUpdate();
    expect(engine.logs).toEqual(['z']);
    expect(engine.history.map((e) => (e.separator ? '--' : e.text))).toEqual(['kept', 'last of the old run', '--', 'z']);
  });
});

describe('tunnel states and recovery', () => {
  it('follows the per-tunnel event and retries on request', async () => {
    const { t, engine } = await loadedStore({ proxies: [proxy({ name: 'a', enabled: true, remotePort: 5 })] });
    t.emit('frpc://tunnels', [{ name: 'a', type: 'tcp', state: 'startError', error: 'port already used', remoteAddr: '', cause: '' }]);
    expect(engine.tunnels[0].state).toBe('startError');
    t.emit('frpc://status', { ...status({ status: 'abnormal', lastError: 'x' }), retryInMs: 5000, attempts: 2 });
    // Kept on the page's monotonic clock: what is left, never a time of day.
    expect(engine.nextAttemptAt! - performance.now()).toBeGreaterThan(4000);
    expect(engine.nextAttemptAt! - performance.now()).toBeLessThanOrEqual(5000);
    expect(engine.attempts).toBe(2);
    t.on('retry_engine', status({ status: 'starting' }));
    await engine.retryNow();
    expect(t.names()).toEqual(['retry_engine']);
    expect(engine.nextAttemptAt).toBeNull();
  });

  it('keeps log lines across frpc restarts behind one separator each, also from batches', async () => {
    const { t, engine } = await loadedStore();
    // The first run needs no separator before it.
    t.emit('frpc://run', { pid: 1 });
    t.emit('frpc://log', 'one');
    t.emit('frpc://log', ['a [I] two', '[control] frpc exited code=1'] as unknown as string);
    t.emit('frpc://run', { pid: 2 });
    t.emit('frpc://run', { pid: 3 });
    t.emit('frpc://log', 'three');
    await nextLogUpdate();
    expect(engine.history.map((e) => (e.separator ? '--' : e.text))).toEqual([
      'one',
      'a [I] two',
      '[control] frpc exited code=1',
      '--',
      '--',
      'three',
    ]);
  });

});
