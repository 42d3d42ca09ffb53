import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import SettingsView from './SettingsView.vue';
import { announcement, loadedStore, makeCore, status } from '../test/fakeCore';
import { $, buttonByText, typeInto } from '../test/dom';
import { currentLanguage, setLanguage } from '../i18n';

afterEach(async () => {
  await setLanguage('zh-CN');
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('SettingsView', () => {
  it('shows the frpc that runs with its release, warns outside the tested ones, and saves a chosen program only when one is typed', async () => {
    const { t } = await loadedStore();
    const w = mount(SettingsView, { attachTo: document.body });
    const row = () => $('[data-kv="frpcVersion"]')!.textContent ?? '';
    expect(row()).toContain('—');

    const states: [string, 'tested' | 'untested', boolean][] = [
      ['0.65.0', 'tested', false],
      ['0.73.0', 'untested', true],
    ];
    for (const [version, support, warned] of states) {
      t.emit('frpc://status', status({ status: 'connected', pid: 7, frpcPath: '/opt/frp/frpc', frpcVersion: version, frpcSupport: support }));
      await flushPromises();
      expect(row()).toContain(version);
      expect($('[data-testid="frpc-untested"]') !== null).toBe(warned);
    }
    expect($('[data-kv="frpcPath"]')!.textContent).toContain('/opt/frp/frpc');

    const saved = () =>
      t.calls.filter((c) => c.name === 'save_settings').map((c) => (c.args as { settings: Record<string, unknown> }).settings);
    buttonByText('保存设置')!.click();
    await flushPromises();
    expect('frpcProgram' in saved().at(-1)!).toBe(false); // never chosen: the file stays as it was
    typeInto($<HTMLInputElement>('[data-field="frpcProgram"]')!, '  /opt/operator/frpc ');
    buttonByText('保存设置')!.click();
    await flushPromises();
    expect(saved().at(-1)!.frpcProgram).toBe('/opt/operator/frpc');
    typeInto($<HTMLInputElement>('[data-field="frpcProgram"]')!, ' ');
    buttonByText('保存设置')!.click();
    await flushPromises();
    expect(saved().at(-1)!.frpcProgram).toBe(''); // cleared: the frpc TOVRA ships or finds
    w.unmount();
  });

  it('picks the frpc program with the window\'s file dialog where the host has one', async () => {
    const { t } = await loadedStore();
    const plain = mount(SettingsView, { attachTo: document.body });
    expect($('[data-testid="pick-frpc"]')).toBeNull(); // a browser can only type the path
    plain.unmount();

    t.picksFiles = true;
    const w = mount(SettingsView, { attachTo: document.body });
    $<HTMLButtonElement>('[data-testid="pick-frpc"]')!.click();
    expect(t.windowOps).toContainEqual({ op: 'pickFrpc' });
    (t.emit as (e: string, p: unknown) => void)('shell://frpc-picked', { path: '/opt/operator/frpc' });
    await flushPromises();
    expect($<HTMLInputElement>('[data-field="frpcProgram"]')!.value).toBe('/opt/operator/frpc');
    buttonByText('保存设置')!.click();
    await flushPromises();
    const saves = t.calls.filter((c) => c.name === 'save_settings');
    expect((saves.at(-1)!.args as { settings: { frpcProgram?: string } }).settings.frpcProgram).toBe('/opt/operator/frpc');
    w.unmount();
  });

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
