import { afterEach, describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import { handleKey } from '../lib/keys';
import ConfirmDialog from './ConfirmDialog.vue';
import { $, $$, buttonByText } from '../test/dom';
import { loadFocusTrap } from '../lib/focusTrap';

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

  // focus-trap moves the focus a frame after opening and gives it back a frame after closing.
  const settle = () => new Promise((r) => setTimeout(r, 30));
  const tab = (shiftKey = false) =>
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }));

  it.each([
    ['an ordinary question', false, '确定', 1],
    ['a destructive one', true, '取消', 0],
  ] as const)('%s takes the focus, keeps Tab inside and gives the focus back', async (_what, danger, first, enterConfirms) => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    // The trap's library is a chunk of its own; the page has it by the time a dialog opens.
    await loadFocusTrap();
    const w = mount(ConfirmDialog, { props: { open: false, danger, extraText: '不再提醒' }, attachTo: document.body });
    await w.setProps({ open: true });
    await settle();
    const inCard = () => $('.dialog-card')!.contains(document.activeElement);
    expect(inCard()).toBe(true);
    if (danger) expect(document.activeElement!.textContent!.trim()).toBe(first);
    // Tab from the last control comes round to the first, Shift+Tab from the first to the last.
    const buttons = $$('.dialog-actions button');
    buttons.at(-1)!.focus();
    tab();
    await settle();
    expect(document.activeElement).toBe(buttons[0]);
    tab(true);
    await settle();
    expect(document.activeElement).toBe(buttons.at(-1));
    expect(inCard()).toBe(true);
    // Enter from a place that is not a button (the window's key handler asks the dialog).
    handleKey('Enter');
    expect(w.emitted('confirm')?.length ?? 0).toBe(enterConfirms);
    await w.setProps({ open: false });
    await settle();
    expect(document.activeElement).toBe(opener);
    w.unmount();
  });
});
