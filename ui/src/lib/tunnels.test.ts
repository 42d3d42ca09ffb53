import { describe, expect, it } from 'vitest';
import {
  applyPick,
  comparisonText,
  displayGroups,
  filterGroups,
  filterPresets,
  opensUpward,
  usableAddresses,
  type TunnelFields,
} from './tunnels';
import { setLanguage } from '../i18n';
import type { ListeningPortGroup } from './types';

describe('port presets', () => {
  it.each([
    ['', [22, 80, 443, 5001]],
    ['44', [443]],
    ['0', [80, 5001]],
    ['22', [22]],
    ['9', []],
    ['DSM', [5001]],
  ])('%j shows %j', (text, ports) => {
    expect(filterPresets(text).map((p) => p.port)).toEqual(ports);
  });
});

describe('dropdown placement', () => {
  it.each([
    ['plenty of room below', { top: 100, bottom: 136 }, 800, false],
    ['short below, more above', { top: 600, bottom: 636 }, 800, true],
    ['short below, less above', { top: 100, bottom: 136 }, 300, false],
    ['exactly enough below', { top: 500, bottom: 552 }, 800, false],
  ])('%s', (_l, rect, height, up) => {
    expect(opensUpward(rect, height)).toBe(up);
  });
});

describe('comparison text', () => {
  const base: TunnelFields = { name: 'web', remark: '', type: 'tcp', localIp: '127.0.0.1', localPort: 80 };
  it.each([
    ['padding only', { name: ' web ', localPort: '80' }, false],
    ['empty type counts as tcp', { type: '' }, false],
    ['port changed', { localPort: 81 }, true],
    ['port cleared', { localPort: '' }, true],
    ['remark added', { remark: 'x' }, true],
  ])('%s → changed %s', (_l, over, changed) => {
    expect(comparisonText({ ...base, ...over }) !== comparisonText(base)).toBe(changed);
  });
});

const groups: ListeningPortGroup[] = [
  {
    name: 'nginx',
    pid: 120,
    ports: [
      { protocol: 'tcp', localIp: '0.0.0.0', port: 80, pid: 120, process: 'nginx' },
      { protocol: 'tcp', localIp: '0.0.0.0', port: 443, pid: 120, process: '' },
    ],
  },
  { name: '', pid: 77, ports: [{ protocol: 'udp', localIp: '127.0.0.1', port: 53, pid: 77, process: '' }] },
  { name: 'bad\uFFFDname', pid: 5001, ports: [{ protocol: 'tcp', localIp: '192.168.1.9', port: 9000, pid: 5001, process: 'x\uFFFD' }] },
];

describe('process picker lists', () => {
  it('names unnamed and undecodable processes after their pid', () => {
    const shown = displayGroups(groups);
    expect(shown.map((g) => g.name)).toEqual(['nginx', 'pid-77', 'pid-5001']);
    expect(shown[0].ports[1].process).toBe('nginx');
    expect(shown[2].ports[0].process).toBe('pid-5001');
  });

  it('gives each process its own card, even when several share a name', () => {
    const py = (pid: number, port: number) => ({
      name: 'python3',
      pid,
      ports: [{ protocol: 'tcp', localIp: '127.0.0.1', port, pid, process: 'python3' }],
    });
    const shown = displayGroups([py(11, 8000), py(12, 8001), py(13, 8002), py(11, 8003)]);
    expect(shown.map((g) => `${g.name}/${g.pid}:${g.ports.map((p) => p.port).join(',')}`)).toEqual([
      'python3/11:8000,8003',
      'python3/12:8001',
      'python3/13:8002',
    ]);
  });

  it.each([
    ['all', '', ['nginx:80,443', 'pid-77:53', 'pid-5001:9000']],
    ['udp', '', ['pid-77:53']],
    ['tcp', ' NGINX ', ['nginx:80,443']],
    ['all', '44', ['nginx:443']],
    ['all', '192.168', ['pid-5001:9000']],
    ['all', '77', ['pid-77:53']],
    ['all', '500', ['pid-5001:9000']],
    ['udp', 'nginx', []],
  ] as const)('%s / %j', (protocol, filter, expected) => {
    const out = filterGroups(displayGroups(groups), protocol, filter);
    expect(out.map((g) => `${g.name}:${g.ports.map((p) => p.port).join(',')}`)).toEqual(expected);
  });
});

describe('applying a picked port', () => {
  const addresses = [
    { ip: '127.0.0.1', name: '本机回环' },
    { ip: '192.168.1.9', name: '以太网' },
  ];
  it.each([
    ['udp onto https', { type: 'https' }, { localIp: '127.0.0.1', localPort: 53, protocol: 'udp', process: 'dns' }, { type: 'udp', name: 'dns' }],
    ['tcp onto udp', { type: 'udp' }, { localIp: '127.0.0.1', localPort: 22, protocol: 'tcp', process: 'sshd' }, { type: 'tcp' }],
    ['tcp keeps http', { type: 'http' }, { localIp: '127.0.0.1', localPort: 80, protocol: 'tcp', process: 'nginx' }, { type: 'http' }],
    ['wildcard becomes loopback', {}, { localIp: '0.0.0.0', localPort: 80, protocol: 'tcp', process: 'nginx' }, { localIp: '127.0.0.1' }],
    ['keeps a typed name', { name: 'mine' }, { localIp: '127.0.0.1', localPort: 80, protocol: 'tcp', process: 'nginx' }, { name: 'mine' }],
    ['ignores an undecodable name', {}, { localIp: '127.0.0.1', localPort: 80, protocol: 'tcp', process: 'x\uFFFD' }, { name: '' }],
    ['ignores a name with a line break', {}, { localIp: '127.0.0.1', localPort: 80, protocol: 'tcp', process: 'evil\nname' }, { name: '' }],
    ['ignores a name with an escape', {}, { localIp: '127.0.0.1', localPort: 80, protocol: 'tcp', process: '\u001b[2Jx' }, { name: '' }],
  ])('%s', (_l, over, pick, expected) => {
    const target: TunnelFields = { name: '', remark: '', type: 'tcp', localIp: '', localPort: null, ...over };
    applyPick(target, pick, addresses);
    expect(target).toMatchObject({ localPort: pick.localPort, ...expected });
  });

  it('names the address from the address list, loopback by default', () => {
    const t: TunnelFields = { name: '', remark: '', type: 'tcp', localIp: '', localPort: null };
    expect(applyPick(t, { localIp: '192.168.1.9', localPort: 1, protocol: 'tcp', process: '' }, addresses).addressName).toBe('以太网');
    expect(applyPick(t, { localIp: '0.0.0.0', localPort: 1, protocol: 'tcp', process: '' }, []).addressName).toBe('本机回环');
    expect(applyPick(t, { localIp: '10.0.0.1', localPort: 1, protocol: 'tcp', process: '' }, addresses).addressName).toBeNull();
  });

  it("says the loopback address's name in the page's language, and keeps the system's own names", async () => {
    const fromCore = [...addresses, { ip: '10.0.0.2', name: 'x\uFFFD' }];
    await setLanguage('en');
    try {
      expect(usableAddresses(fromCore)).toEqual([
        { ip: '127.0.0.1', name: 'Loopback' },
        { ip: '192.168.1.9', name: '以太网' },
      ]);
    } finally {
      await setLanguage('zh-CN');
    }
    expect(usableAddresses(fromCore)[0].name).toBe('本机回环');
  });
});
