// The page's content security policy, as every host serves it (the desktop app's scheme, the
// loopback page of the browser run, the dev server): it lives in the entry document itself.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const page = new DOMParser().parseFromString(
  readFileSync(resolve(__dirname, '../index.html'), 'utf8'),
  'text/html',
);

function policy(): Map<string, string[]> {
  const meta = page.head.querySelector('meta[http-equiv="Content-Security-Policy"]');
  const directives = new Map<string, string[]>();
  for (const part of (meta?.getAttribute('content') ?? '').split(';')) {
    const [name, ...values] = part.trim().split(/\s+/);
    if (name) directives.set(name, values);
  }
  return directives;
}

describe('content security policy', () => {
  it('comes before anything it governs', () => {
    const first = page.head.querySelector('meta[http-equiv="Content-Security-Policy"], script, link, style');
    expect(first?.getAttribute('http-equiv')).toBe('Content-Security-Policy');
  });

  it.each([
    ['default-src', ["'self'"]],
    ['script-src', ["'self'"]],
    ['style-src', ["'self'"]],
    ['connect-src', ["'self'"]],
    ['img-src', ["'self'", 'data:', 'http:', 'https:']],
    ['media-src', ["'none'"]],
    ['object-src', ["'none'"]],
    ['frame-src', ["'none'"]],
    ['base-uri', ["'none'"]],
    ['form-action', ["'none'"]],
  ])('%s allows exactly %j', (name, values) => {
    expect(policy().get(name)).toEqual(values);
  });

  it('leaves the entry document no inline script or style to allow', () => {
    for (const s of Array.from(page.querySelectorAll('script'))) expect(s.getAttribute('src')).toBeTruthy();
    expect(page.querySelectorAll('style, [style]')).toHaveLength(0);
  });
});
