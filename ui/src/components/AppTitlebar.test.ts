import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import AppTitlebar from './AppTitlebar.vue';
import { FakeTransport } from '../bridge/fake';
import { setTransport } from '../bridge';

afterEach(() => {
  document.body.innerHTML = '';
});

describe('AppTitlebar drag regions', () => {
  it('drags and maximises from the bar, never from its buttons', async () => {
    const t = new FakeTransport();
    t.os = 'linux';
    setTransport(t);
    const w = mount(AppTitlebar, { props: { showNew: true, bellActive: true }, attachTo: document.body });
    await vi.waitFor(() => expect(w.find('[data-testid="window-controls"]').exists()).toBe(true)); // the caption buttons are fetched
    const fire = (el: Element, type: string, button = 0) =>
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, button }));
    fire(w.find('.spacer').element, 'mousedown');
    fire(w.find('.logo-area').element, 'mousedown', 2);
    fire(w.find('.bell').element, 'mousedown');
    fire(w.find('.new-btn').element, 'mousedown');
    fire(w.find('.spacer').element, 'dblclick');
    fire(w.find('.bell').element, 'dblclick');
    expect(t.windowOps.map((o) => o.op)).toEqual(['startDrag', 'toggleMaximize']);
    expect(w.find('.wc-linux').exists()).toBe(true);
    expect(w.find('.bell-dot').exists()).toBe(true);
    await w.find('.bell').trigger('click');
    await w.find('.new-btn').trigger('click');
    expect(w.emitted('clickBell')).toHaveLength(1);
    expect(w.emitted('clickNew')).toHaveLength(1);
    w.unmount();
  });

  it('windows caption buttons call the shell; the maximise icon follows the real window size', async () => {
    const t = new FakeTransport();
    setTransport(t);
    Object.defineProperty(screen, 'availWidth', { value: 1280, configurable: true });
    Object.defineProperty(screen, 'availHeight', { value: 800, configurable: true });
    Object.defineProperty(window, 'outerWidth', { value: 980, configurable: true });
    Object.defineProperty(window, 'outerHeight', { value: 740, configurable: true });
    const w = mount(AppTitlebar, { attachTo: document.body });
    await vi.waitFor(() => expect(w.find('[data-testid="window-controls"]').exists()).toBe(true));
    const max = w.find('[data-testid="wc-max"]');
    expect(max.attributes('title')).toBe('最大化');
    await max.trigger('click');
    // A click alone changes nothing on screen until the window really is maximised (also when a
    // double-click on the title bar did it).
    expect(max.attributes('title')).toBe('最大化');
    Object.defineProperty(window, 'outerWidth', { value: 1280, configurable: true });
    Object.defineProperty(window, 'outerHeight', { value: 800, configurable: true });
    window.dispatchEvent(new Event('resize'));
    await nextTick();
    expect(max.attributes('title')).toBe('还原');
    await w.find('.win.close').trigger('click');
    expect(t.windowOps.map((o) => o.op)).toEqual(['toggleMaximize', 'close']);
    w.unmount();
  });

  it('draws no caption buttons where the browser frames the window', async () => {
    const t = new FakeTransport();
    t.drawsFrame = true;
    setTransport(t);
    const w = mount(AppTitlebar, { attachTo: document.body });
    await flushPromises();
    expect(w.find('[data-testid="window-controls"]').exists()).toBe(false);
    expect(w.find('.bell').exists()).toBe(true);
    w.unmount();
  });
});
