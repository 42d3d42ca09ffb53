import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import ConfirmDialog from './ConfirmDialog.vue';
import AppTitlebar from './AppTitlebar.vue';
import ProcessPickerSheet from './ProcessPickerSheet.vue';
import TunnelsView from './TunnelsView.vue';
import LogsView from './LogsView.vue';
import { allocation, loadedStore, proxy, shownError } from '../test/fakeCore';
import { FakeTransport } from '../bridge/fake';
import { setTransport } from '../bridge';

afterEach(() => {
  document.body.innerHTML = '';
});

const $ = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)];
const buttonByText = (text: string) => $$('button').find((b) => b.textContent?.trim() === text);

describe('ConfirmDialog', () => {
  it('cancels from the backdrop, but not from inside the card', async () => {
    const w = mount(ConfirmDialog, { props: { open: true, message: 'sure?' }, attachTo: document.body });
    $('.dialog-card')!.click();
    expect(w.emitted('cancel')).toBeUndefined();
    $('[data-testid="dialog-backdrop"]')!.click();
    expect(w.emitted('cancel')).toHaveLength(1);
    expect(buttonByText('确定')).toBeTruthy();
    expect($('.dialog-title')!.textContent).toBe('确认操作');
    w.unmount();
  });

  it('while busy ignores the backdrop and disables every button', async () => {
    const w = mount(ConfirmDialog, { props: { open: true, busy: true, extraText: '不再提醒' }, attachTo: document.body });
    $('[data-testid="dialog-backdrop"]')!.click();
    expect(w.emitted('cancel')).toBeUndefined();
    const buttons = $$('.dialog-actions button');
    expect(buttons).toHaveLength(3);
    expect(buttons.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    w.unmount();
  });
});

describe('AppTitlebar drag regions', () => {
  it('drags and maximises from the bar, never from its buttons', async () => {
    const t = new FakeTransport();
    t.os = 'linux';
    setTransport(t);
    const w = mount(AppTitlebar, { props: { showNew: true, bellActive: true }, attachTo: document.body });
    await flushPromises();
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
    await flushPromises();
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
});

describe('ProcessPickerSheet', () => {
  it('shows a scan error in place of the list', async () => {
    const w = mount(ProcessPickerSheet, {
      props: { open: true, load: () => Promise.reject('枚举端口失败: denied') },
      attachTo: document.body,
    });
    await flushPromises();
    expect($('.state.error')!.textContent).toBe('枚举端口失败: denied');
    w.unmount();
  });

  it('filters, and a chip selects its listener then closes', async () => {
    const load = vi.fn().mockResolvedValue([
      { name: 'sshd', pid: 10, ports: [{ protocol: 'tcp', localIp: '', port: 22, pid: 10, process: '' }] },
      { name: 'dns', pid: 11, ports: [{ protocol: 'udp', localIp: '0.0.0.0', port: 53, pid: 11, process: 'dns' }] },
    ]);
    const w = mount(ProcessPickerSheet, { props: { open: true, load }, attachTo: document.body });
    await flushPromises();
    expect($$('.group')).toHaveLength(2);
    const filter = $<HTMLInputElement>('[data-field="filter"]')!;
    filter.value = 'zzz';
    filter.dispatchEvent(new Event('input'));
    await nextTick();
    expect($('.state')!.textContent).toBe('未找到匹配的监听端口');
    filter.value = 'ssh';
    filter.dispatchEvent(new Event('input'));
    await nextTick();
    $('.chip')!.click();
    expect(w.emitted('select')![0]).toEqual([{ localIp: '127.0.0.1', localPort: 22, protocol: 'tcp', process: 'sshd' }]);
    expect(w.emitted('close')).toHaveLength(1);
    // Reopening starts afresh: filter cleared, list loaded again.
    await w.setProps({ open: false });
    await w.setProps({ open: true });
    await flushPromises();
    expect($<HTMLInputElement>('[data-field="filter"]')!.value).toBe('');
    expect(load).toHaveBeenCalledTimes(2);
    w.unmount();
  });
});

async function mountTunnels(proxies = [proxy({ name: 'web', remotePort: 30001 }), proxy({ name: 'ssh', localPort: 22 })]) {
  const core = await loadedStore({ proxies });
  const w = mount(TunnelsView, { attachTo: document.body });
  await flushPromises();
  return { ...core, w };
}

function typeInto(el: HTMLInputElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event('input'));
}

describe('TunnelsView', () => {
  it('shows rows with route, unassigned port and dimmed disabled tunnels', async () => {
    const { w, tunnels } = await mountTunnels([proxy({ remotePort: 0, type: 'udp', remark: 'r' }), proxy({ enabled: true, remotePort: 5 })]);
    tunnels.config.proxies[0].name = '';
    await nextTick();
    const rows = $$('.row');
    expect(rows[0].querySelector('.name')!.textContent).toBe('隧道 #1');
    expect(rows[0].querySelector('.tag')!.textContent).toBe('UDP');
    expect(rows[0].querySelector('.route')!.textContent!.replace(/\s+/g, ' ').trim()).toBe('未分配 → 127.0.0.1:8080');
    expect(rows[0].classList.contains('off')).toBe(true);
    expect(rows[1].classList.contains('off')).toBe(false);
    expect((rows[0].querySelector('.copy') as HTMLButtonElement).disabled).toBe(true);
    w.unmount();
  });

  it('opens one editor at a time and offers 保存修改 only for a real change', async () => {
    const { w, tunnels, ui } = await mountTunnels();
    ($$('.row-main')[0]).click();
    await nextTick();
    ($$('.row-main')[1]).click();
    await nextTick();
    expect($$('.editor')).toHaveLength(1);
    expect($('[data-row="1"] .editor')).toBeTruthy();
    const name = $<HTMLInputElement>('[data-row="1"] [data-field="name"]')!;
    typeInto(name, 'ssh ');
    await nextTick();
    expect(buttonByText('保存修改')).toBeUndefined();
    typeInto(name, 'ssh2');
    await nextTick();
    // The edit lives in the editor until it is saved.
    expect(tunnels.config.proxies[1].name).toBe('ssh');
    buttonByText('保存修改')!.click();
    await flushPromises();
    expect(tunnels.config.proxies[1].name).toBe('ssh2');
    expect(ui.toast).toBe('隧道已保存');
    expect(buttonByText('保存修改')).toBeUndefined();
    w.unmount();
  });

  it('one Escape in a field with its list open closes the list, the next one the sheet', async () => {
    const { w } = await mountTunnels();
    // As the window does: Escape that reaches the document closes the innermost thing open.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') (w.vm as unknown as { escape: () => boolean }).escape();
    };
    document.addEventListener('keydown', onKey);
    try {
      $<HTMLButtonElement>('.add')!.click();
      await flushPromises();
      const port = $<HTMLInputElement>('[data-testid="create-sheet"] [data-field="localPort"]')!;
      port.dispatchEvent(new Event('focus'));
      await nextTick();
      expect($('[data-testid="create-sheet"] [data-list="port"]')).toBeTruthy();
      const esc = () => port.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      esc();
      await nextTick();
      expect($('[data-list="port"]')).toBeNull();
      expect($('[data-testid="create-sheet"]')).toBeTruthy();
      esc();
      await flushPromises();
      expect($('[data-testid="create-sheet"] [data-field="name"]')).toBeNull();
    } finally {
      document.removeEventListener('keydown', onKey);
      w.unmount();
    }
  });

  it('closing an editor drops its unsaved edit, so a later switch does not save it', async () => {
    const { w, t, tunnels, saved } = await mountTunnels();
    $$('.row-main')[1].click();
    await nextTick();
    typeInto($<HTMLInputElement>('[data-row="1"] [data-field="name"]')!, 'changed');
    await nextTick();
    $$('.row-main')[1].click();
    await nextTick();
    expect($('.editor')).toBeNull();
    $<HTMLElement>('[data-row="0"] .switch, [data-row="0"] [role="switch"]')!.click();
    await flushPromises();
    expect(t.names()).toContain('save_client_config');
    expect(saved.config.proxies[1].name).toBe('ssh');
    $$('.row-main')[1].click();
    await nextTick();
    expect($<HTMLInputElement>('[data-row="1"] [data-field="name"]')!.value).toBe('ssh');
    expect(tunnels.config.proxies[1].name).toBe('ssh');
    w.unmount();
  });

  it('a failed allocation keeps the create sheet open with the typed values', async () => {
    const { w, t, tunnels, ui } = await mountTunnels([]);
    expect($('.empty')!.textContent).toBe('暂无隧道，点击右上角 + 创建');
    t.fail('allocate_remote_port', '分配端口失败 HTTP 500');
    $<HTMLButtonElement>('.add')!.click();
    await nextTick();
    typeInto($<HTMLInputElement>('[data-testid="create-sheet"] [data-field="name"]')!, 'cam');
    typeInto($<HTMLInputElement>('[data-testid="create-sheet"] [data-field="localPort"]')!, '554');
    await nextTick();
    buttonByText('确定')!.click();
    await flushPromises();
    expect($('[data-testid="create-sheet"]')).toBeTruthy();
    expect($<HTMLInputElement>('[data-testid="create-sheet"] [data-field="name"]')!.value).toBe('cam');
    expect(tunnels.config.proxies).toHaveLength(0);
    expect(shownError(ui)).toBe('分配端口失败 HTTP 500');
    t.on('allocate_remote_port', (a: Record<string, unknown>) => {
      const c = structuredClone(a.config) as typeof tunnels.config;
      c.proxies[0].remotePort = 31000;
      return [c, allocation({ port: 31000 })];
    });
    buttonByText('确定')!.click();
    await flushPromises();
    expect(ui.toast).toBe('隧道已创建，端口 31000');
    await new Promise((r) => setTimeout(r, 400));
    expect($('[data-testid="create-sheet"]')).toBeNull();
    expect($('[data-row="0"] .editor')).toBeTruthy();
    w.unmount();
  });

  it('port list filters by what is typed and a preset sets port and type', async () => {
    const { w } = await mountTunnels();
    $$('.row-main')[0].click();
    await nextTick();
    const port = $<HTMLInputElement>('[data-row="0"] [data-field="localPort"]')!;
    port.dispatchEvent(new Event('focus'));
    typeInto(port, '44');
    await nextTick();
    const items = () => $$('[data-list="port"] li').map((li) => li.textContent!.replace(/\s+/g, ''));
    expect(items()).toEqual(['[443]HTTPS', '[自定义]继续在输入框输入端口号']);
    typeInto(port, '');
    await nextTick();
    $$('[data-list="port"] li')[3].click();
    await nextTick();
    expect(port.value).toBe('5001');
    expect($$('[data-row="0"] [aria-checked="true"]').map((b) => b.textContent!.trim().toLowerCase())).toContain('https');
    expect($('[data-list="port"]')).toBeNull();
    w.unmount();
  });

  it('address list survives a failing probe and a press outside closes it', async () => {
    const { w, t, ui } = await mountTunnels();
    t.fail('list_local_ips', '枚举网卡失败: x');
    $$('.row-main')[0].click();
    await nextTick();
    const ip = $<HTMLInputElement>('[data-row="0"] [data-field="localIp"]')!;
    ip.dispatchEvent(new Event('focus'));
    await flushPromises();
    expect($$('[data-list="ip"] li').map((li) => li.textContent!.replace(/\s+/g, ''))).toEqual(['127.0.0.1本机回环']);
    expect($('[data-row="0"] .addr-name')!.textContent).toBe(' · 本机回环');
    (w.vm as unknown as { pointerDown(t: EventTarget | null): void }).pointerDown(ip);
    await nextTick();
    expect($('[data-list="ip"]')).toBeTruthy();
    (w.vm as unknown as { pointerDown(t: EventTarget | null): void }).pointerDown(document.body);
    await nextTick();
    expect($('[data-list="ip"]')).toBeNull();
    expect(ui.toast).toBe('');
    w.unmount();
  });

  it('delete asks with the tunnel name and removes it on confirm', async () => {
    const { w, tunnels, t } = await mountTunnels();
    $$('.row-main')[1].click();
    await nextTick();
    buttonByText('删除')!.click();
    await nextTick();
    expect($('.dialog-message')!.textContent).toBe('是否要删除「ssh」隧道？删除后远程端口将释放，且不可恢复。');
    $$('.dialog-actions button').at(-1)!.click();
    await flushPromises();
    expect(tunnels.config.proxies.map((p) => p.name)).toEqual(['web']);
    expect(t.names()).toContain('save_client_config');
    expect($('.editor')).toBeNull();
    w.unmount();
  });
});

const frame = async () => {
  await new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
  await flushPromises();
};

describe('LogsView', () => {
  it('reads 暂无日志 without output and follows new lines to the end', async () => {
    const { tunnels, t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    expect(area.textContent).toBe('暂无日志');
    Object.defineProperty(area, 'scrollHeight', { value: 900, configurable: true });
    t.emit('frpc://log', 'hello');
    await frame();
    expect(area.textContent).toBe('hello');
    expect(area.scrollTop).toBe(900);
    tunnels.config.logWrap = false;
    await nextTick();
    expect(area.classList.contains('wrap')).toBe(false);
    w.unmount();
  });

  it('takes a flood in per frame, appends without redrawing and keeps the bounds', async () => {
    const { engine, t } = await loadedStore();
    const w = mount(LogsView, { attachTo: document.body });
    const area = w.find('[data-testid="log-area"]').element as HTMLElement;
    const lineTexts = () => [...area.querySelectorAll('.line')].map((e) => e.textContent);
    t.emit('frpc://log', 'line 1');
    await frame();
    const first = area.querySelector('.line');
    for (let i = 2; i <= 300; i++) t.emit('frpc://log', `line ${i}`);
    await frame();
    expect(area.querySelector('.line')).toBe(first); // appended, not redrawn
    for (let i = 301; i <= 2510; i++) t.emit('frpc://log', `line ${i}`);
    await frame();
    expect(engine.logs).toHaveLength(500);
    expect(engine.logs[0]).toBe('line 2011');
    expect(lineTexts()).toHaveLength(2000);
    expect(lineTexts().at(-1)).toBe('line 2510');

    // A status carrying the ring comes after a start and stands for the start line, whether or
    // not that line's own log event made it through: the line shows once, after one separator.
    for (const [pid, logEventToo] of [[3, true], [4, false]] as const) {
      const started = `[control] frpc started pid=${pid}`;
      if (logEventToo) t.emit('frpc://log', started);
      t.emit('frpc://status', { status: 'starting', pid, logs: [started], lastError: null, frpcPath: null });
      t.emit('frpc://log', `after ${pid}`);
      await frame();
      expect(engine.logs).toEqual([started, `after ${pid}`]);
      expect(lineTexts().filter((x) => x === started)).toHaveLength(1);
      expect(lineTexts().slice(-3)).toEqual([lineTexts().at(-3), started, `after ${pid}`]);
      expect(area.querySelectorAll('.line.sep').length).toBe(pid - 2);
    }
    w.unmount();
  });
});
