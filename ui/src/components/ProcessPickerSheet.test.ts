import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import ProcessPickerSheet from './ProcessPickerSheet.vue';
import { $, $$ } from '../test/dom';

afterEach(() => {
  document.body.innerHTML = '';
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
