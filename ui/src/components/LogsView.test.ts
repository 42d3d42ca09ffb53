import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import LogsView from './LogsView.vue';
import { loadedStore, shownError } from '../test/fakeCore';
import { fakeLogLayout } from '../test/dom';
import { LOG_FLUSH_MS } from '../stores/engine';

let unlayout = () => {};
beforeEach(() => {
  unlayout = fakeLogLayout();
});
afterEach(() => {
  unlayout();
  document.body.innerHTML = '';
});

// The next update of the shown lines: updates are at least LOG_FLUSH_MS apart, then wait for a frame.
const frame = async () => {
  await new Promise((resolve) => setTimeout(resolve, LOG_FLUSH_MS));
  await new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
  await flushPromises();
};

describe('LogsView', () => {
  it('reads 暂无日志 without output and follows new lines to the end', async () => {
    const { tunnels, t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    expect(area.textContent).toBe('暂无日志');
    t.emit('frpc://log', 'hello');
    await frame();
    expect(area.textContent).toBe('hello');
    for (let i = 0; i < 100; i++) t.emit('frpc://log', `more ${i}`);
    await frame();
    await frame();
    expect(area.scrollTop).toBeGreaterThan(0);
    expect(area.scrollTop).toBe(area.scrollHeight - area.clientHeight);
    expect([...area.querySelectorAll('.line')].at(-1)?.textContent).toBe('more 99');
    tunnels.config.logWrap = false;
    await nextTick();
    expect(area.classList.contains('wrap')).toBe(false);
    w.unmount();
  });

  it('hidden behind another tab draws nothing new and catches up when shown', async () => {
    const { t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body, props: { active: true } });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    const last = () => [...area.querySelectorAll('.line')].at(-1)?.textContent;
    t.emit('frpc://log', 'seen');
    await frame();
    await w.setProps({ active: false });
    for (let i = 1; i <= 50; i++) t.emit('frpc://log', `while hidden ${i}`);
    await frame();
    expect(last()).toBe('seen');
    await w.setProps({ active: true });
    await frame();
    expect(last()).toBe('while hidden 50');
    w.unmount();
  });

  it('takes a flood in per frame, draws only the lines in view and keeps the bounds', async () => {
    const { engine, t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    const lineTexts = () => [...area.querySelectorAll('.line')].map((e) => e.textContent);
    const lineNode = (text: string) => [...area.querySelectorAll('.line')].find((e) => e.textContent === text);
    for (let i = 1; i <= 300; i++) t.emit('frpc://log', `line ${i}`);
    await frame();
    const kept = lineNode('line 290');
    expect(kept).toBeTruthy();
    for (let i = 301; i <= 303; i++) t.emit('frpc://log', `line ${i}`);
    await frame();
    expect(lineNode('line 290')).toBe(kept); // appended, not redrawn
    for (let i = 304; i <= 2510; i++) t.emit('frpc://log', `line ${i}`);
    await frame();
    await frame();
    expect(engine.logs).toHaveLength(500);
    expect(engine.logs[0]).toBe('line 2011');
    expect(engine.history).toHaveLength(2000);
    // A view of 360 px holds 19 lines; with the spare screenful either side, far fewer than 2000.
    expect(lineTexts().length).toBeLessThan(80);
    expect(lineTexts().at(-1)).toBe('line 2510');

    // Scrolled to the top, the oldest kept line is drawn and the newest is not; following stops
    // until the user asks for the newest again.
    area.scrollTop = 0;
    area.dispatchEvent(new Event('scroll'));
    await flushPromises();
    expect(lineTexts()[0]).toBe('line 511');
    expect(lineTexts()).not.toContain('line 2510');
    const back = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '回到最新')!;
    back.click();
    await flushPromises();
    expect(lineTexts().at(-1)).toBe('line 2510');

    // A new run starts the shown lines afresh behind one separator, the start line once.
    for (const pid of [3, 4]) {
      const started = `[control] frpc started pid=${pid}`;
      t.emit('frpc://run', { pid });
      t.emit('frpc://log', started);
      t.emit('frpc://log', `after ${pid}`);
      await frame();
      expect(engine.logs).toEqual([started, `after ${pid}`]);
      expect(lineTexts().filter((x) => x === started)).toHaveLength(1);
      expect(lineTexts().slice(-3)).toEqual([lineTexts().at(-3), started, `after ${pid}`]);
      expect(area.querySelectorAll('.line.sep').length).toBe(pid - 2);
    }
    w.unmount();
  });
  it('without wrapping scrolls sideways as far as the longest kept line, drawn or not', async () => {
    const { tunnels, t } = await loadedStore();
    tunnels.config.logWrap = false;
    const w = mount(LogsView, { attachTo: document.body });
    const rows = () => w.find('.rows').element as HTMLElement;
    // The engine's start line is one entry of several short lines: its width is its longest line.
    t.emit('frpc://log', '[control] frpc started pid=7\n  bin=/opt/frpc\n  cwd=/data');
    await frame();
    expect(rows().style.minWidth).toBe('calc(28ch + 28px)');
    t.emit('frpc://log', 'x'.repeat(300));
    for (let i = 0; i < 200; i++) t.emit('frpc://log', `short ${i}`);
    await frame();
    expect(w.findAll('.line').map((l) => l.text())).not.toContain('x'.repeat(300));
    expect(rows().style.minWidth).toBe('calc(300ch + 28px)');
    w.unmount();
  });

  it('says the export is saved only once the host has written it; a cancel says nothing', async () => {
    const { t, ui } = await loadedStore();
    URL.createObjectURL = () => 'blob:log';
    URL.revokeObjectURL = () => {};
    const w = mount(LogsView, { attachTo: document.body });
    t.emit('frpc://log', 'token s3cret');
    await frame();
    const save = () => w.find('[data-testid="log-save"]').trigger('click');
    const ended = (payload: { saved: boolean; path: string; error: string }) =>
      (t.emit as (e: string, p: unknown) => void)('shell://download', payload);

    // A browser saves on its own: the toast at once.
    await save();
    expect(ui.toast).toBe('日志已导出（已去除 Token 与密码）');
    ui.toast = '';

    t.reportsSaves = true;
    const cases = [
      { payload: { saved: false, path: '', error: '' }, toast: '', error: '' },
      { payload: { saved: false, path: '/x/log.txt', error: 'disk full' }, toast: '', error: '日志导出失败：disk full' },
      { payload: { saved: true, path: '/x/log.txt', error: '' }, toast: '日志已导出（已去除 Token 与密码）', error: '' },
    ];
    for (const c of cases) {
      await save();
      expect(ui.toast).toBe(''); // the dialog may still be open
      ended(c.payload);
      expect(ui.toast).toBe(c.toast);
      expect(shownError(ui)).toBe(c.error);
      ui.toast = '';
      ui.notices = [];
    }
    expect(t.listenerCount('shell://download')).toBe(0);
    w.unmount();
  });

  it('copies selected lines with their line breaks, and after 全选 every line of the log', async () => {
    const { t } = await loadedStore({ apiToken: 'sekret-token' });
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    for (let i = 1; i <= 300; i++) t.emit('frpc://log', `line ${i}`);
    t.emit('frpc://log', 'auth with sekret-token');
    await frame();
    await frame();
    const copy = () => {
      const e = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
      area.dispatchEvent(e);
      return e.defaultPrevented ? e.clipboardData!.getData('text/plain') : null;
    };
    const line = (text: string) =>
      [...[...area.querySelectorAll('.line')].find((e) => e.textContent === text)!.childNodes].find((n) => n.textContent === text)!;

    // From the middle of one drawn line to the middle of another.
    const range = document.createRange();
    range.setStart(line('line 297'), 5);
    range.setEnd(line('line 299'), 4);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    expect(copy()).toBe('297\nline 298\nline');

    // 全选 from the context menu takes every line the console holds, drawn or not, without secrets.
    area.dispatchEvent(new CustomEvent('log-select-all'));
    await nextTick();
    expect(area.classList.contains('all-selected')).toBe(true);
    const all = copy()!.split('\n');
    expect(all).toHaveLength(301);
    expect(all[0]).toBe('line 1');
    expect(all.at(-1)).toBe('auth with ***');
    // The right button (on the way to 复制) keeps it; a click elsewhere ends it; Ctrl+A starts it again.
    area.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 2 }));
    expect(copy()!.split('\n')).toHaveLength(301);
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));
    await nextTick();
    expect(area.classList.contains('all-selected')).toBe(false);
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true }));
    expect(copy()!.split('\n')).toHaveLength(301);
    w.unmount();
  });

  it('highlights and counts search matches, and a pause holds the view while lines are still kept', async () => {
    const { engine, t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    const texts = () => [...area.querySelectorAll('.line')].map((e) => e.textContent);
    ['x [E] Timeout once', 'x [I] ok', 'x [E] timeout, timeout again'].forEach((l) => t.emit('frpc://log', l));
    await frame();
    const search = w.find('[data-field="log-search"]');
    await search.setValue('timeout');
    await frame();
    expect(texts()).toEqual(['x [E] Timeout once', 'x [E] timeout, timeout again']);
    expect([...area.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['Timeout', 'timeout', 'timeout']);
    expect(w.find('[data-testid="log-matches"]').text()).toBe('3 处匹配');
    await search.setValue('');

    await w.find('[data-testid="log-pause"]').trigger('click');
    for (let i = 0; i < 5; i++) t.emit('frpc://log', `later ${i}`);
    await frame();
    expect(texts()).not.toContain('later 0');
    expect(engine.history.at(-1)?.text).toBe('later 4');
    expect(w.find('[data-testid="log-paused"]').text()).toContain('新增 5 行');
    await w.find('[data-testid="log-pause"]').trigger('click');
    await frame();
    expect(texts().at(-1)).toBe('later 4');
    expect(w.find('[data-testid="log-paused"]').exists()).toBe(false);
    w.unmount();
  });
});
