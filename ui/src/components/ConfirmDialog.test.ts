import { afterEach, describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ConfirmDialog from './ConfirmDialog.vue';
import { $, $$, buttonByText } from '../test/dom';

afterEach(() => {
  document.body.innerHTML = '';
});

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
