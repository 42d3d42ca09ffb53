import { describe, expect, it } from 'vitest';
import { DEFAULT_API_BASE, initialConfig, normalizeConfig, normalizeProxy } from './config';

describe('normalizeProxy', () => {
  it.each([
    ['blank name', { name: '   ' }, { name: 'tunnel' }],
    ['trimmed name and remark', { name: ' web ', remark: ' note ' }, { name: 'web', remark: 'note' }],
    ['empty type', { type: '' }, { type: 'tcp' }],
    ['blank address', { localIp: ' ' }, { localIp: '127.0.0.1' }],
    ['port 0', { localPort: 0 }, { localPort: 8080 }],
    ['port text', { localPort: '2222' }, { localPort: 2222 }],
    ['port not a number', { localPort: 'abc' }, { localPort: 8080 }],
    ['missing remote port and lease', { remotePort: undefined, leaseId: undefined }, { remotePort: 0, leaseId: '' }],
    ['enabled not a boolean', { enabled: 'true' }, { enabled: false }],
    ['enabled missing', { enabled: undefined }, { enabled: false }],
  ])('%s', (_label, raw, expected) => {
    const base = { name: 'a', type: 'udp', localIp: '10.0.0.2', localPort: 22, remotePort: 5, leaseId: 'l', enabled: true, remark: '' };
    expect(normalizeProxy({ ...base, ...raw })).toMatchObject(expected);
  });
});

describe('normalizeConfig', () => {
  it.each([
    ['HTTP://LOCALHOST:9100/api/v1', true],
    ['http://127.0.0.1:9100', true],
    ['  http://localhost ', true],
    ['http://127.0.0.1', true],
    ['', true],
    ['http://127.0.0.1:18620', false],
    ['http://127.0.0.1:91000', true],
    ['https://platform.lan:9100', false],
  ])('apiBase %j migrated: %s', (apiBase, migrated) => {
    const out = normalizeConfig({ ...initialConfig(), apiBase });
    expect(out.apiBase).toBe(migrated ? DEFAULT_API_BASE : apiBase);
  });

  it.each(['dark', 'light', 'system'] as const)('keeps theme %s', (theme) => {
    expect(normalizeConfig({ ...initialConfig(), theme }).theme).toBe(theme);
  });

  it('keeps alerts on for a file from before the setting, off only when it says so', () => {
    const { desktopAlerts: _, ...older } = initialConfig();
    expect(normalizeConfig(older).desktopAlerts).toBe(true);
    expect(normalizeConfig({ ...initialConfig(), desktopAlerts: false }).desktopAlerts).toBe(false);
  });

  it('turns an unknown theme into system and normalises every tunnel', () => {
    const out = normalizeConfig({
      ...initialConfig(),
      theme: 'blue' as never,
      proxies: [{ name: ' ', localPort: 0 } as never],
    });
    expect(out.theme).toBe('system');
    expect(out.proxies[0]).toMatchObject({ name: 'tunnel', localPort: 8080, type: 'tcp', enabled: false });
  });
});
