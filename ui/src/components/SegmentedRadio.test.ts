import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import SegmentedRadio from './SegmentedRadio.vue';

const OPTIONS = [
  { value: 'tcp', label: 'TCP' },
  { value: 'udp', label: 'UDP' },
] as const;

describe('SegmentedRadio', () => {
  it('marks the chosen option and reports a click as the new value', async () => {
    const w = mount(SegmentedRadio, {
      props: { options: OPTIONS, label: '协议', modelValue: 'tcp', optionAttr: 'data-proto' },
    });
    const group = w.get('[role="radiogroup"]');
    expect(group.attributes('aria-label')).toBe('协议');
    const radios = w.findAll('[role="radio"]');
    expect(radios.map((r) => [r.text(), r.attributes('aria-checked'), r.attributes('data-proto')])).toEqual([
      ['TCP', 'true', 'tcp'],
      ['UDP', 'false', 'udp'],
    ]);
    await radios[1].trigger('click');
    expect(w.emitted('update:modelValue')).toEqual([['udp']]);
    await w.setProps({ modelValue: 'udp' });
    expect(w.get('[data-proto="udp"]').classes()).toContain('on');
  });

  it('a disabled group offers no choice', async () => {
    const w = mount(SegmentedRadio, { props: { options: OPTIONS, label: '协议', modelValue: 'tcp', disabled: true } });
    const radios = w.findAll('[role="radio"]');
    expect(radios.every((r) => (r.element as HTMLButtonElement).disabled)).toBe(true);
    await radios[1].trigger('click');
    expect(w.emitted('update:modelValue')).toBeUndefined();
  });
});
