import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import App from './App.vue';
import { announcement, makeCore, release, updateInfo } from './test/fakeCore';
import { CoreError } from './bridge';
import { useUiStore } from './stores/ui';
import { MUTED_KEY, READ_KEY } from './lib/messages';
import { loadFocusTrap } from './lib/focusTrap';

afterEach(() => {
  document.body.innerHTML = '';
  localStorage.clear();
});

const $ = (sel: string) => document.body.querySelector<HTMLElement>(sel);
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)];
const button = (text: string) => $$('button').find((b) => b.textContent?.trim() === text);
const dialogTitles = () => $$('.dialog-title').map((d) => d.textContent);

async function mountApp(setup: (t: ReturnType<typeof makeCore>['t']) => void = () => {}) {
  const core = makeCore();
  setup(core.t);
  const w = mount(App, { attachTo: document.body, global: { plugins: [] } });
  await flushPromises();
  await nextTick();
  // The other tabs, the message panel and the focus trap load just after the first screen (not
  // at all when the core could not be read).
  await loadFocusTrap();
  await vi
    .waitFor(() => {
      if (!$('#view-settings') || !$('#view-logs')) throw new Error('the later views are not there yet');
    })
    .catch(() => {});
  await flushPromises();
  return { ...core, w };
}

const announcements = [
  announcement({ id: 1, title: '维护通知', content: '今晚 **维护**', kind: 'notice', linkedVersion: '', popup: true }),
  announcement({ id: 2, title: '', content: '第二条', kind: 'notice', linkedVersion: '', popup: true }),
  announcement({ id: 3, title: '旧版本说明', content: 'x', kind: 'update', linkedVersion: '0.1.5', popup: false }),
];

describe('messages', () => {
  it('pops up the first announcement; 不再提醒 mutes it for later runs', async () => {
    const { w } = await mountApp((t) => t.on('fetch_announcements', announcements));
    expect(dialogTitles()).toEqual(['维护通知']);
    expect($('.bell-dot')).toBeTruthy();
    button('不再提醒')!.click();
    await nextTick();
    expect(JSON.parse(localStorage.getItem(MUTED_KEY)!)).toEqual([1]);
    // Closing does not bring up the next one by itself.
    await new Promise((r) => setTimeout(r, 300));
    expect(dialogTitles()).toEqual([]);
    w.unmount();
  });

  it('知道了，不再弹出 clears the bell and the pop-up stays away in the next run; 下次启动再提醒 lets it return', async () => {
    const only = [announcements[0], announcement({ id: 4, title: '第二条', content: 'y', kind: 'notice', linkedVersion: '', popup: true })];
    let run = await mountApp((t) => t.on('fetch_announcements', only));
    expect(dialogTitles()).toEqual(['维护通知']);
    button('知道了，不再弹出')!.click();
    await nextTick();
    // The other announcement is still unread: one dot left, not two.
    $('[data-bell]')!.click();
    await nextTick();
    expect($$('.panel .dot')).toHaveLength(1);
    run.w.unmount();
    document.body.innerHTML = '';

    run = await mountApp((t) => t.on('fetch_announcements', only));
    expect(dialogTitles()).toEqual(['第二条']);
    button('下次启动再提醒')!.click();
    run.w.unmount();
    document.body.innerHTML = '';

    run = await mountApp((t) => t.on('fetch_announcements', only));
    expect(dialogTitles()).toEqual(['第二条']);
    run.w.unmount();
  });

  it('the panel lists newest first, hides the stale update notice, and 已读 clears every dot', async () => {
    const { w } = await mountApp((t) => t.on('fetch_announcements', announcements));
    button('知道了，不再弹出')!.click();
    $('[data-bell]')!.click();
    await nextTick();
    expect($$('[data-announcement]').map((e) => e.dataset.announcement)).toEqual(['2', '1']);
    expect($$('.panel .dot')).toHaveLength(1); // 知道了 read the first
    button('已读')!.click();
    await nextTick();
    expect($$('.panel .dot')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem(READ_KEY)!)).toEqual([1, 2, 3]);
    expect($('[data-message-panel]')).toBeTruthy();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    await nextTick();
    await new Promise((r) => setTimeout(r, 300));
    expect($('[data-message-panel]')).toBeNull();
    expect($('.bell-dot')).toBeNull();
    w.unmount();
  });
});

describe('updates', () => {
  const offer = updateInfo({ updateAvailable: true, forceUpdate: false, message: '', latest: release({ version: '0.2.0', changelog: '- 修复' }) });

  it('New on another tab switches to 设置 and opens the update dialog', async () => {
    const { w } = await mountApp((t) => t.on('check_app_update', offer));
    expect(dialogTitles()).toEqual([]);
    $('.new-btn')!.click();
    await flushPromises();
    expect($('[data-tab="settings"]')!.getAttribute('aria-selected')).toBe('true');
    expect(dialogTitles()).toEqual(['更新软件']);
    expect($('.dialog-message')!.innerHTML).toContain('<h3>更新内容</h3>');
    w.unmount();
  });

  it('a forced update opens the dialog by itself; a failed install is shown and clears the progress', async () => {
    const { w, messages, ui } = await mountApp((t) =>
      t.on('check_app_update', { ...offer, forceUpdate: true }).fail('apply_app_update', '下载失败: timeout'),
    );
    expect(dialogTitles()).toEqual(['更新软件']);
    expect(document.body.textContent).toContain('有新版本 0.2.0（需尽快更新）');
    $$('.dialog-actions button').at(-1)!.click();
    await flushPromises();
    expect(ui.notices.at(-1)?.error.original).toBe('下载失败: timeout');
    expect(messages.otaProgress).toBeNull();
    expect(button('立即更新')!.hasAttribute('disabled')).toBe(false);
    w.unmount();
  });

  it('the dialog shows the download and calls it off; the end reads as cancelled, not as a fault', async () => {
    // As the core: the download runs until it is called off, then answers its error.
    let callOff: (reason: string) => void = () => {};
    const { w, t, messages, ui } = await mountApp((t) =>
      t
        .on('check_app_update', { ...offer, forceUpdate: true })
        .on('apply_app_update', () => new Promise<string>((_, reject) => (callOff = reject)))
        .on('cancel_app_update', () => {
          callOff('已取消下载更新');
          return null;
        }),
    );
    $$('.dialog-actions button').at(-1)!.click();
    await flushPromises();
    t.emit('ota-progress', { stage: 'download', downloaded: 32, total: 64, percent: 50, message: '下载中 50%' });
    await nextTick();
    expect(dialogTitles()).toEqual(['更新软件']);
    expect($('.dialog-message')!.textContent).toContain('下载中 50%');
    expect($$('.dialog-actions button').at(-1)!.hasAttribute('disabled')).toBe(true);
    const cancel = button('取消下载')!;
    expect(cancel.hasAttribute('disabled')).toBe(false);
    cancel.click();
    await flushPromises();
    expect(t.names()).toContain('cancel_app_update');
    expect(messages.updateApplying).toBe(false);
    expect(ui.toast).toBe('已取消更新');
    expect(ui.notices).toEqual([]);
    await new Promise((r) => setTimeout(r, 300));
    expect(dialogTitles()).toEqual([]);
    w.unmount();
  });
});

describe('context menu', () => {
  it('opens over selectable text and closes with Escape', async () => {
    const { w } = await mountApp();
    const pre = document.createElement('pre');
    pre.textContent = 'x';
    document.body.appendChild(pre);
    pre.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    await nextTick();
    expect($('[data-context-menu]')).toBeTruthy();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await nextTick();
    expect($('[data-context-menu]')).toBeNull();
    w.unmount();
  });
});

describe('notices act by their cause', () => {
  it('打开设置 closes the open sheet first and lands on the settings', async () => {
    const { w } = await mountApp();
    $('button[aria-label="新建隧道"]')!.click();
    await nextTick();
    expect($('[data-testid=create-sheet]')).toBeTruthy();
    useUiStore().showError(new CoreError("token in login doesn't match", 'login-refused'));
    await nextTick();
    $('[data-testid=notice-action]')!.click();
    await flushPromises();
    expect($('[data-testid=create-sheet]')).toBeNull();
    expect($('[data-tab="settings"]')!.getAttribute('aria-selected')).toBe('true');
    w.unmount();
  });

  it('Escape closes the open sheet first, then the newest notice; Escape on a notice closes that one', async () => {
    const { w } = await mountApp();
    const ui = useUiStore();
    ui.showError(new CoreError('first', 'port-taken'));
    ui.showError(new CoreError('second', 'login-refused'));
    $('button[aria-label="新建隧道"]')!.click();
    await nextTick();
    const esc = (el: Element = document.body) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    esc();
    await nextTick();
    expect($('[data-testid=create-sheet]')).toBeNull();
    expect(ui.notices).toHaveLength(2);
    esc($$('[data-testid=notice]')[0].querySelector('button')!);
    await nextTick();
    expect(ui.notices.map((n) => n.error.original)).toEqual(['second']);
    esc();
    await nextTick();
    expect($('[data-testid=notice]')).toBeNull();
    w.unmount();
  });

  it('a missing frpc opens the program folder, not the data folder', async () => {
    const { t, w } = await mountApp();
    useUiStore().showError(new CoreError('找不到 frpc 可执行文件。已尝试:\n/opt/tovra/frpc', 'frpc-missing'));
    await nextTick();
    expect($('[data-testid=notice-action]')!.textContent?.trim()).toBe('打开程序文件夹');
    $('[data-testid=notice-action]')!.click();
    await flushPromises();
    expect(t.names()).toContain('open_frpc_folder');
    expect(t.names()).not.toContain('open_working_dir');
    w.unmount();
  });
});

describe('诊断', () => {
  it('opens from Settings and from a notice, marks the first failure and copies the report', async () => {
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true });
    const { t, w } = await mountApp();
    $('[data-testid=settings-diagnose]')!.click();
    await vi.waitFor(() => expect($$('[data-testid=diagnosis-checks] [data-check]')).toHaveLength(2));
    expect(t.names()).toContain('run_diagnosis');
    const first = $('[data-first-failure]')!;
    expect(first.dataset.check).toBe('frps');
    expect(first.querySelector('[data-testid=diagnosis-action]')!.textContent).toBe('怎么办：确认服务器上的 frps 正在运行');
    expect($('[data-testid=diagnosis-verdict]')!.textContent).toContain('frps 端口');
    $('[data-testid=diagnosis-copy]')!.click();
    await flushPromises();
    expect(write).toHaveBeenCalledWith('TOVRA 诊断\n[失败] frps 端口: 无法连接 127.0.0.1:7000\n');
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await nextTick();
    expect($('[data-testid=diagnosis-panel]')).toBeNull();

    // Every failure notice offers it too.
    useUiStore().showError(new CoreError('login to server failed', 'server-unreachable'));
    await nextTick();
    $('[data-testid=notice-diagnose]')!.click();
    await vi.waitFor(() => expect($('[data-testid=diagnosis-panel]')).toBeTruthy());
    expect(t.names().filter((n) => n === 'run_diagnosis')).toHaveLength(2);
    w.unmount();
  });
});
