import { describe, expect, it, vi } from 'vitest';
import { createHostTransport } from './host';
import { selectTransport } from './select';
import { invoke, setTransport } from './index';

describe('host binding transport', () => {
  it('passes arguments as JSON, resolves ok, rejects with the core text, and delivers events', async () => {
    const host = {
      invoke: vi.fn(async (name: string, argsJson: string) =>
        name === 'save_client_config' ? { err: '服务器地址不能为空' } : { ok: { name, args: JSON.parse(argsJson) } },
      ),
    };
    const t = createHostTransport(host, window);
    setTransport(t);
    // Arguments travel as given, even keys a command does not declare (the core ignores them).
    await expect(invoke('get_config', { a: 1 } as never)).resolves.toEqual({ name: 'get_config', args: { a: 1 } });
    await expect(invoke('save_client_config', {} as never)).rejects.toBe('服务器地址不能为空');
    const seen: unknown[] = [];
    const off = t.listen('frpc://log', (p) => seen.push(p));
    window.__tovraEmit!('frpc://log', 'line 1');
    off();
    window.__tovraEmit!('frpc://log', 'line 2');
    expect(seen).toEqual(['line 1']);
  });

  it('a null answer resolves to null rather than failing', async () => {
    const t = createHostTransport({ invoke: async () => ({ ok: null }) }, window);
    await expect(t.invoke('open_working_dir', {})).resolves.toBeNull();
  });
});

describe('selectTransport', () => {
  it('without any host every command fails with a readable message', async () => {
    delete window.__tovraHost;
    const t = await selectTransport(window);
    await expect(t.invoke('get_config', {})).rejects.toMatch('get_config');
  });
});
