import { describe, expect, it } from 'vitest';
import { joinHostPort, webUrl } from './share';

describe('webUrl', () => {
  it.each([
    ['an http tunnel', { type: 'http', localPort: 3000, remotePort: 30001 }, 'frp.example.test', 'http://frp.example.test:30001/'],
    ['an https tunnel', { type: 'https', localPort: 8443, remotePort: 30002 }, '127.0.0.1', 'https://127.0.0.1:30002/'],
    ['tcp to a local 443', { type: 'tcp', localPort: 443, remotePort: 30003 }, '127.0.0.1', 'https://127.0.0.1:30003/'],
    ['tcp to a local 8080', { type: 'tcp', localPort: 8080, remotePort: 30004 }, '::1', 'http://[::1]:30004/'],
    ['tcp to ssh', { type: 'tcp', localPort: 22, remotePort: 30005 }, '127.0.0.1', null],
    ['udp to 80', { type: 'udp', localPort: 80, remotePort: 30006 }, '127.0.0.1', null],
    ['no port leased yet', { type: 'http', localPort: 80, remotePort: 0 }, '127.0.0.1', null],
    ['a host that would move the path', { type: 'http', localPort: 80, remotePort: 30007 }, 'evil.test/x?', null],
    ['a host with credentials', { type: 'http', localPort: 80, remotePort: 30008 }, 'user@evil.test', null],
  ] as const)('%s', (_l, p, host, expected) => {
    expect(webUrl(p, host)).toBe(expected);
  });

  it('brackets an IPv6 server so its port stays apart', () => {
    expect(joinHostPort('2001:db8::1', 7000)).toBe('[2001:db8::1]:7000');
    expect(joinHostPort(' 127.0.0.1 ', 7000)).toBe('127.0.0.1:7000');
  });
});
