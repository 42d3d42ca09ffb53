import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import SettingsView from './SettingsView.vue';
import { announcement, loadedStore, makeCore } from '../test/fakeCore';
import { $, buttonByText, typeInto } from '../test/dom';
import { currentLanguage, setLanguage } from '../i18n';

afterEach(async () => {
  await setLanguage('zh-CN');
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('SettingsView', () => {
  it('fetches the announcements again as soon as a changed API address or token is saved', async () => {
    const { t, messages } = await loadedStore();
    const w = mount(SettingsView, { attachTo: document.body });
    const fetches = () => t.calls.filter((c) => c.name === 'fetch_announcements').length;
    const before = fetches();
    const save = async () => {
      buttonByText('保存设置')!.click();
      await flushPromises();
    };

    await save(); // nothing about the platform changed
    expect(fetches()).toBe(before);

    t.on('fetch_announcements', [announcement({ id: 9, title: '到了' })]);
    typeInto($<HTMLInputElement>('[data-field="apiBase"]')!, 'http://127.0.0.1:18999');
    await save();
    expect(fetches()).toBe(before + 1);
    expect(messages.announcements.map((a) => a.id)).toEqual([9]);

    // A refused save changes nothing the platform sees, so nothing is fetched.
    t.fail('save_settings', '保存失败');
    typeInto($<HTMLInputElement>('[data-field="apiBase"]')!, 'http://127.0.0.1:18998');
    await save();
    expect(fetches()).toBe(before + 1);
    w.unmount();
  });

  it('follows the system until a language is chosen, then speaks and saves the choice at once', async () => {
    const saves = (t: { calls: { name: string; args: unknown }[] }) =>
      t.calls.filter((c) => c.name === 'save_settings').map((c) => (c.args as { settings: { language?: string } }).settings.language);
    const system = makeCore();
    system.t.on('get_system_language', 'en');
    await system.session.init();
    expect(currentLanguage()).toBe('en');
    expect(saves(system.t)).toEqual([]); // following the system saves nothing

    const { t } = await loadedStore({ language: 'zh-CN' });
    expect(currentLanguage()).toBe('zh-CN');
    const w = mount(SettingsView, { attachTo: document.body });
    buttonByText('English')!.click();
    await flushPromises();
    expect(saves(t)).toEqual(['en']);
    expect(buttonByText('Save settings')).not.toBeNull();
    expect($('[data-language="en"]')!.getAttribute('aria-pressed')).toBe('true');
    buttonByText('中文')!.click();
    await flushPromises();
    expect(buttonByText('保存设置')).not.toBeNull();
    w.unmount();
  });

  it('offers to stay in the tray at login on Windows only, off by default, and saves the choice', async () => {
    const { t } = await loadedStore();
    const w = mount(SettingsView, { attachTo: document.body });
    await flushPromises();
    const row = $('[data-setting="hideWindowAtLogon"]');
    expect(row?.textContent).toContain('登录时不打开窗口');
    const toggle = row!.querySelector<HTMLButtonElement>('[role="switch"]')!;
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    toggle.click();
    await flushPromises();
    const saved = t.calls
      .filter((c) => c.name === 'save_settings')
      .map((c) => (c.args as { settings: { hideWindowAtLogon?: boolean } }).settings.hideWindowAtLogon);
    expect(saved).toEqual([true]);
    w.unmount();

    t.os = 'linux';
    const linux = mount(SettingsView, { attachTo: document.body });
    await flushPromises();
    expect($('[data-setting="hideWindowAtLogon"]')).toBeNull();
    linux.unmount();
  });
});
