import { afterEach, describe, expect, it, vi } from 'vitest';
import { CoreError } from '../bridge';
import { loadedStore, makeCore, shownError } from '../test/fakeCore';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('notices', () => {
  it('an error stays until dismissed and the same text is not stacked twice', async () => {
    vi.useFakeTimers();
    const { ui } = await loadedStore();
    const refused = () => new CoreError('登录失败: token in login doesn\'t match token from configuration', 'login-refused');
    ui.showError(refused());
    ui.showError(refused());
    await vi.advanceTimersByTimeAsync(60000);
    expect(ui.notices).toHaveLength(1);
    expect(ui.notices[0].error.cause).toBe('login-refused');
    ui.dismissNotice(ui.notices[0].id);
    expect(ui.notices).toHaveLength(0);
  });

});

describe('toasts', () => {
  it('gives a replacing toast its own full 2400 ms', async () => {
    vi.useFakeTimers();
    const { ui } = makeCore();
    ui.showToast('first');
    vi.advanceTimersByTime(2000);
    ui.showToast('second');
    vi.advanceTimersByTime(2399);
    expect(ui.toast).toBe('second');
    vi.advanceTimersByTime(1);
    expect(ui.toast).toBe('');
  });
});

describe('theme', () => {
  it('saves the mode and announces it; a refused save shows why and keeps the saved mode', async () => {
    const { t, ui, saved, settings } = await loadedStore();
    await settings.setTheme('dark');
    expect(saved.config.theme).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(localStorage.getItem('tovra-theme')).toBe('dark');
    expect(ui.toast).toBe('主题：深色');
    t.fail('save_settings', '磁盘已满');
    await settings.setTheme('light');
    expect(shownError(ui)).toBe('磁盘已满');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(localStorage.getItem('tovra-theme')).toBe('dark');
  });
});

describe('a theme saved in another page', () => {
  it('is taken at once', async () => {
    const { t, saved } = await loadedStore({ theme: 'light' });
    t.emit('config://changed', { revision: 9, config: { ...saved.config, theme: 'dark' } });
    await Promise.resolve();
    expect(document.documentElement.dataset.theme).toBe('dark');
  });
});

describe('preference switches', () => {
  it.each(['logWrap', 'bypassProxy', 'desktopAlerts'] as const)('the %s switch saves at once', async (key) => {
    const { saved, tunnels, settings } = await loadedStore();
    const before = tunnels.config[key];
    await settings.toggleSetting(key);
    expect(saved.config[key]).toBe(!before);
  });

  it('autostart registers, saves, and its toast replaces the save toast', async () => {
    const { t, ui, saved, settings } = await loadedStore();
    await settings.toggleAutostart();
    expect(t.calls[0]).toEqual({ name: 'set_autostart_enabled', args: { enabled: true } });
    expect(saved.config.autostart).toBe(true);
    expect(ui.toast).toBe('已开启开机自启');
  });

  it('a refused autostart registration changes and shows nothing', async () => {
    const { t, tunnels, ui, settings } = await loadedStore();
    t.fail('set_autostart_enabled', 'denied');
    await settings.toggleAutostart();
    expect(tunnels.config.autostart).toBe(false);
    expect(ui.toast).toBe('');
    expect(t.names()).toEqual(['set_autostart_enabled']);
  });

});

describe('theme follows the OS only in system mode', () => {
  it.each([
    ['system', 'dark'],
    ['light', 'light'],
  ] as const)('mode %s → %s after the OS turns dark', async (mode, expected) => {
    let dark = false;
    const listeners = new Set<() => void>();
    vi.spyOn(window, 'matchMedia').mockImplementation(
      () =>
        ({
          get matches() {
            return dark;
          },
          addEventListener: (_: string, h: () => void) => listeners.add(h),
          removeEventListener: (_: string, h: () => void) => listeners.delete(h),
        }) as unknown as MediaQueryList,
    );
    const { session } = makeCore({ theme: mode });
    await session.init();
    expect(document.documentElement.dataset.theme).toBe('light');
    dark = true;
    listeners.forEach((h) => h());
    expect(document.documentElement.dataset.theme).toBe(expected);
    expect(document.documentElement.dataset.themeMode).toBe(mode);
    session.dispose();
    expect(listeners.size).toBe(0);
  });
});

describe('a notice offers another port only for a tunnel it names', () => {
  it('drops 换一个端口 from a port-taken notice about no tunnel', () => {
    const { ui } = makeCore();
    ui.showError(new CoreError('[web] start error: port unavailable', 'port-taken'));
    ui.showError(new CoreError('[cam] start error: port unavailable', 'port-taken'), { target: 7 });
    expect(ui.notices.map((n) => [n.error.action?.kind, n.target])).toEqual([
      [undefined, undefined],
      ['change-port', 7],
    ]);
  });
});
