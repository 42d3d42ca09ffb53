import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import NoticeStack from './NoticeStack.vue';
import { makeCore, proxy } from '../test/fakeCore';
import { $, $$ } from '../test/dom';

afterEach(() => {
  document.body.innerHTML = '';
});

const broken = { text: '配置文件 /data/client-config.json 无法读取: 第 1 行', file: '/data/client-config.json', backup: '/data/client-config.json.bak' };

async function mountWithProblem(problem = broken) {
  const core = makeCore({ proxies: [proxy({ name: 'nas' })] });
  core.t.on('get_config_problem', problem);
  await core.session.init();
  const w = mount(NoticeStack, { attachTo: document.body });
  await flushPromises();
  return { ...core, w };
}

describe('a configuration file that cannot be read', () => {
  it('stays on screen with its reason until 恢复 brings the saved copy back', async () => {
    const { t, w } = await mountWithProblem();
    expect($('[data-testid="config-problem-text"]')!.textContent).toBe(broken.text);
    t.on('get_config_problem', null);
    $<HTMLButtonElement>('[data-testid="config-restore"]')!.click();
    await flushPromises();
    expect(t.names()).toContain('restore_config');
    expect($('[data-testid="config-problem"]')).toBeNull();
    w.unmount();
  });

  it('offers no 恢复 without a readable copy; 使用默认配置 asks first', async () => {
    const { t, w } = await mountWithProblem({ ...broken, backup: '' });
    expect($<HTMLButtonElement>('[data-testid="config-restore"]')!.disabled).toBe(true);
    $<HTMLButtonElement>('[data-testid="config-open"]')!.click();
    expect(t.names()).toContain('open_config_file');
    $<HTMLButtonElement>('[data-testid="config-reset"]')!.click();
    await flushPromises();
    expect(t.names()).not.toContain('reset_config');
    t.on('get_config_problem', null);
    $$('.dialog-actions button').at(-1)!.click();
    await flushPromises();
    expect(t.names()).toContain('reset_config');
    expect($('[data-testid="config-problem"]')).toBeNull();
    w.unmount();
  });
});
