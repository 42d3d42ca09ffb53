import { afterEach, describe, expect, it, vi } from 'vitest';
import { installLinkHandler } from './links';

let remove = () => {};
afterEach(() => {
  remove();
  document.body.innerHTML = '';
});

describe('external links', () => {
  it.each([
    ['https, new window', 'https://a.example/x', '_blank', {}, true],
    ['mailto, new window', 'mailto:a@b.example', '_blank', {}, true],
    ['tel, new window', 'tel:+861234', '_blank', {}, true],
    ['ftp, new window', 'ftp://a.example/', '_blank', {}, false],
    ['https, plain click', 'https://a.example/', '', {}, true],
    ['http, plain click', 'http://a.example/', '', {}, true],
    ['https, ctrl click', 'https://a.example/', '', { ctrlKey: true }, true],
    ['https, shift click', 'https://a.example/', '', { shiftKey: true }, true],
    ['https, ctrl+alt click', 'https://a.example/', '', { ctrlKey: true, altKey: true }, true],
  ])('%s → handed over: %s', (_l, href, target, mods, handed) => {
    const open = vi.fn();
    remove = installLinkHandler(document, open);
    document.body.innerHTML = `<a href="${href}" target="${target}"><span>go</span></a>`;
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...mods });
    document.querySelector('span')!.dispatchEvent(ev);
    expect(open).toHaveBeenCalledTimes(handed ? 1 : 0);
    if (handed) expect(open.mock.calls[0][0]).toMatch(/^(https?|mailto|tel):/);
    expect(ev.defaultPrevented).toBe(handed);
  });
});
