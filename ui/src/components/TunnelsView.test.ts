import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import TunnelsView from './TunnelsView.vue';
import { loadedStore, proxy, shownError } from '../test/fakeCore';
import { $, $$, buttonByText, fakeLogLayout, typeInto } from '../test/dom';

// The list scrolls with the window's scroller, as in the app; this one shows 600 px.
let undoLayout: (() => void) | undefined;
beforeEach(() => {
  undoLayout = fakeLogLayout(600, (el) => el.classList.contains('scroller'));
});
afterEach(() => {
  undoLayout?.();
  document.body.innerHTML = '';
});

function scroller(): HTMLElement {
  const area = document.createElement('div');
  area.className = 'scroller';
  document.body.appendChild(area);
  return area;
}

async function mountTunnels(proxies = [proxy({ name: 'web', remotePort: 30001 }), proxy({ name: 'ssh', localPort: 22 })]) {
  const core = await loadedStore({ proxies });
  const w = mount(TunnelsView, { attachTo: scroller() });
  await flushPromises();
  return { ...core, w };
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

  it('shares a web tunnel: full address on the row and in the panel, a QR code, copy and open in the browser', async () => {
    const { w, t, ui } = await mountTunnels([proxy({ name: 'site', localPort: 8080, remotePort: 30001 }), proxy({ name: 'ssh', localPort: 22, remotePort: 30002 })]);
    expect($('[data-testid=server-in-use]')!.textContent).toBe('服务器 127.0.0.1:7000');
    expect($$('[data-testid=row-address]').map((e) => e.textContent)).toEqual(['127.0.0.1:30001', '127.0.0.1:30002']);
    $$('[data-testid=row-share]')[0].click();
    await flushPromises();
    await vi.waitFor(() => expect($('[data-testid=share-panel]')).toBeTruthy());
    expect($('[data-testid=share-address]')!.textContent).toBe('127.0.0.1:30001');
    expect($('[data-testid=share-qr]')!.getAttribute('aria-label')).toBe('二维码：http://127.0.0.1:30001/');
    expect($('[data-testid=share-qr] path')!.getAttribute('d')).toMatch(/^M\d/);
    buttonByText('在浏览器中打开')!.click();
    expect(t.windowOps).toContainEqual({ op: 'openUrl', arg: 'http://127.0.0.1:30001/' });
    buttonByText('复制地址')!.click();
    await flushPromises();
    expect(ui.toast).toBe('已复制 127.0.0.1:30001');
    // Escape reaches the view through the window's key handler, which asks it to close what it shows.
    (w.vm as unknown as { escape: () => boolean }).escape();
    await flushPromises();
    expect($('[data-testid=share-panel]')).toBeNull();
    // Not a web service: no browser button, the QR code carries the bare address.
    $$('[data-testid=row-share]')[1].click();
    await vi.waitFor(() => expect($('[data-testid=share-panel]')).toBeTruthy());
    expect($('[data-testid=share-open]')).toBeNull();
    expect($('[data-testid=share-qr]')!.getAttribute('aria-label')).toBe('二维码：127.0.0.1:30002');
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

  it('the editor warns while nothing on this machine listens on the chosen local port', async () => {
    const { w, t } = await mountTunnels();
    const listener = (port: number) => [{ name: 'nginx', pid: 1, ports: [{ protocol: 'tcp', localIp: '127.0.0.1', port, pid: 1, process: 'nginx' }] }];
    t.on('list_listening_ports', listener(22));
    $$('.row-main')[0].click();
    await flushPromises();
    await vi.waitFor(() => expect($('[data-row="0"] [data-warn="no-listener"]')).toBeTruthy());
    expect($('[data-row="0"] [data-warn="no-listener"]')!.textContent).toContain('8080');
    typeInto($<HTMLInputElement>('[data-row="0"] [data-field="localPort"]')!, '22');
    await nextTick();
    expect($('[data-row="0"] [data-warn="no-listener"]')).toBeNull();
    await new Promise((r) => setTimeout(r, 500));
    await flushPromises();
    expect($('[data-row="0"] [data-warn="no-listener"]')).toBeNull();
    // Another machine's port cannot be looked up, so nothing is claimed about it.
    typeInto($<HTMLInputElement>('[data-row="0"] [data-field="localIp"]')!, '192.168.1.9');
    typeInto($<HTMLInputElement>('[data-row="0"] [data-field="localPort"]')!, '9');
    await new Promise((r) => setTimeout(r, 500));
    await flushPromises();
    expect($('[data-row="0"] [data-warn="no-listener"]')).toBeNull();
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
    expect(t.names()).toContain('set_tunnel_enabled');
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
    const create = t.handler('create_tunnel')!;
    t.fail('create_tunnel', '分配端口失败 HTTP 500');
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
    t.on('create_tunnel', create as never);
    buttonByText('确定')!.click();
    await flushPromises();
    expect(ui.toast).toBe('隧道已创建，端口 30001');
    await new Promise((r) => setTimeout(r, 400));
    expect($('[data-testid="create-sheet"]')).toBeNull();
    expect($('[data-row="0"] .editor')).toBeTruthy();
    w.unmount();
  });

  it('取消 stops waiting for a hung platform; its late answer changes nothing on screen', async () => {
    const { w, t, tunnels } = await mountTunnels([]);
    let answer: (v: unknown) => void = () => {};
    const create = t.handler('create_tunnel')!;
    t.on('create_tunnel', (a) => new Promise((r) => (answer = () => r(create(a) as never))));
    const field = (f: string) => $<HTMLInputElement>(`[data-testid="create-sheet"] [data-field="${f}"]`)!;
    $<HTMLButtonElement>('.add')!.click();
    await nextTick();
    typeInto(field('name'), 'cam');
    typeInto(field('localPort'), '554');
    buttonByText('确定')!.click();
    await flushPromises();
    expect(buttonByText('创建中…')!.hasAttribute('disabled')).toBe(true);
    const cancel = buttonByText('取消')!;
    expect(cancel.hasAttribute('disabled')).toBe(false);
    cancel.click();
    await nextTick();
    await new Promise((r) => setTimeout(r, 400));
    expect($('[data-testid="create-sheet"]')).toBeNull();

    // The user starts on another tunnel while the platform still works on the first one.
    $<HTMLButtonElement>('.add')!.click();
    await nextTick();
    typeInto(field('name'), 'nas');
    answer(undefined);
    await flushPromises();
    expect(tunnels.config.proxies.map((p) => [p.name, p.remotePort])).toEqual([['cam', 30001]]);
    expect($('[data-testid="create-sheet"]')).toBeTruthy();
    expect(field('name').value).toBe('nas');
    expect(buttonByText('确定')!.hasAttribute('disabled')).toBe(false);
    expect($('.editor')).toBeNull();
    w.unmount();
  });

  it('rows open from the keyboard and say which tunnel each control is; state changes are announced', async () => {
    const { w, t } = await mountTunnels([proxy({ name: 'web', remotePort: 30001, enabled: true }), proxy({ name: 'ssh', localPort: 22 })]);
    const openers = $$('[data-testid="row-open"]');
    expect(openers.map((o) => o.getAttribute('tabindex'))).toEqual(['0', '0']);
    const key = (el: HTMLElement, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    key(openers[1], 'Enter');
    await nextTick();
    expect($('[data-row="1"] .editor')).toBeTruthy();
    expect(openers[1].getAttribute('aria-expanded')).toBe('true');
    key(openers[1], ' ');
    await nextTick();
    expect($('.editor')).toBeNull();
    expect($$('[role="switch"]').map((b) => b.getAttribute('aria-label'))).toEqual(['web：开启后接入穿透', 'ssh：开启后接入穿透']);

    const announcer = $('[data-testid="state-announcer"]')!;
    expect(announcer.getAttribute('aria-live')).toBe('polite');
    expect(announcer.textContent).toBe('');
    const labels = () => $$('[data-testid="row-state"]').map((e) => e.textContent!.trim());
    const before = labels();
    t.emit('frpc://status', { status: 'abnormal', pid: null, logs: [], lastError: 'frpc exited', frpcPath: null });
    await nextTick();
    const after = labels();
    // Only the tunnel whose state changed is named.
    expect(after[0]).not.toBe(before[0]);
    expect(after[1]).toBe(before[1]);
    expect(announcer.textContent).toBe(`「web」${after[0]}`);
    w.unmount();
  });

  it('the port and address lists answer the arrows, and Enter takes an entry without creating', async () => {
    const { w, t } = await mountTunnels([]);
    $<HTMLButtonElement>('.add')!.click();
    await flushPromises();
    const field = (f: string) => $<HTMLInputElement>(`[data-testid="create-sheet"] [data-field="${f}"]`)!;
    const key = (el: HTMLElement, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    const port = field('localPort');
    port.dispatchEvent(new Event('focus'));
    await nextTick();
    key(port, 'ArrowDown');
    key(port, 'ArrowDown');
    await nextTick();
    const active = $('[data-list="port"] li.active')!;
    expect(active.textContent).toContain('[80]');
    expect(port.getAttribute('aria-activedescendant')).toBe(active.id);
    key(port, 'ArrowUp');
    key(port, 'ArrowUp'); // round to the last preset
    await nextTick();
    expect($('[data-list="port"] li.active')!.textContent).toContain('[5001]');
    key(port, 'Enter');
    await flushPromises();
    expect(port.value).toBe('5001');
    expect($<HTMLElement>('[data-testid="create-sheet"] [data-type="https"]')!.getAttribute('aria-checked')).toBe('true');
    expect(t.names()).not.toContain('allocate_remote_port');
    expect($('[data-testid="create-sheet"]')).toBeTruthy();

    const ip = field('localIp');
    ip.dispatchEvent(new Event('focus'));
    await flushPromises();
    key(ip, 'ArrowDown');
    key(ip, 'Enter');
    await flushPromises();
    expect(ip.value).toBe('127.0.0.1');
    expect($('[data-list="ip"]')).toBeNull();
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

  it('an open editor stays on its tunnel, with its unsaved edit, when an earlier tunnel is deleted', async () => {
    const { w, tunnels, saved } = await mountTunnels([proxy({ name: 'a', remotePort: 30001 }), proxy({ name: 'b' }), proxy({ name: 'c' })]);
    $$('.row-main')[2].click();
    await nextTick();
    typeInto($<HTMLInputElement>('[data-row="2"] [data-field="remark"]')!, 'kept');
    await tunnels.removeProxy(tunnels.ids[0]);
    await flushPromises();
    expect($$('.editor')).toHaveLength(1);
    expect($('[data-row="1"] .name')!.textContent).toBe('c');
    expect($<HTMLInputElement>('[data-row="1"] [data-field="remark"]')!.value).toBe('kept');
    buttonByText('保存修改')!.click();
    await flushPromises();
    expect(saved.config.proxies.map((p) => [p.name, p.remark])).toEqual([
      ['b', ''],
      ['c', 'kept'],
    ]);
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
    expect(t.calls.find((c) => c.name === 'delete_tunnel')?.args).toEqual({ proxyIndex: 1 });
    expect($('.editor')).toBeNull();
    w.unmount();
  });
  it('draws only the rows in view of a thousand, tells their place, and keeps the focused and the open row while scrolled away', async () => {
    const many = Array.from({ length: 1000 }, (_, i) => proxy({ name: `t${i}`, remotePort: 20000 + i }));
    const { w } = await mountTunnels(many);
    const area = $('.scroller')!;
    const drawn = () => $$('.row').map((r) => Number(r.dataset.row));
    // The first screenful at once, then the virtual list.
    await vi.waitFor(() => expect($('.rows.virtual')).toBeTruthy());
    await nextTick();
    expect(drawn().length).toBeLessThan(25);
    expect(drawn()[0]).toBe(0);
    const first = $$('.row')[0];
    expect(first.getAttribute('aria-setsize')).toBe('1000');
    expect(first.getAttribute('aria-posinset')).toBe('1');

    // The keyboard's row and the open editor stay in the page while the view moves on.
    $$('[data-testid=row-open]')[1].focus();
    $$('.row-main')[2].click();
    await flushPromises();
    // happy-dom lays nothing out: the content's room is what the list says it needs.
    (area.firstElementChild as HTMLElement).style.height = $('.rows')!.style.height;
    area.scrollTop = 500 * 80;
    area.dispatchEvent(new Event('scroll'));
    await flushPromises();
    await nextTick();
    const now = drawn();
    expect(now).toContain(1);
    expect(now).toContain(2);
    expect(now.some((i) => i > 400 && i < 600)).toBe(true);
    expect(now.length).toBeLessThan(40);
    expect(document.activeElement?.closest('.row')?.getAttribute('data-row')).toBe('1');
    w.unmount();
  });
});
