// @vitest-environment jsdom
// jsdom, not happy-dom: the sanitiser must be seen working on a browser-like tree.
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { allowedImageSource, loadMarkdown, type MarkdownRenderer } from './markdown';
import { installLinkHandler } from './links';

const PLATFORM = 'http://127.0.0.1:18620';
const PNG = 'data:image/png;base64,iVBORw0KGgo=';
let render: MarkdownRenderer;
beforeAll(async () => {
  render = await loadMarkdown();
});

describe('announcement HTML', () => {
  // Each one came, or could come, from a hostile or tampered platform reply.
  it.each([
    ['a style sheet hiding every button', '<style>button{display:none!important}</style>hi', /<style|display/],
    ['a style attribute covering the window', '<div style="position:fixed;inset:0;z-index:9999">x</div>', /style|fixed/],
    ['url() in a style attribute', '<p style="background:url(http://evil.example/t.png)">x</p>', /evil|url\(/],
    ['an image from another host', '<img src="http://evil.example/t.png" alt="pic">', /<img|evil/],
    ['an image from another port of the platform host', '<img src="http://127.0.0.1:9999/t.png">', /<img|9999/],
    ['an image with credentials', '<img src="http://u:p@127.0.0.1:18620/t.png">', /<img/],
    ['a markdown image from another host', '![pic](https://evil.example/t.png)', /<img|evil/],
    ['srcset beside an allowed source', `<img src="${PNG}" srcset="http://evil.example/2x.png 2x">`, /srcset|evil/],
    ['a picture element', '<picture><source srcset="http://evil.example/a.webp"><img src="/a.png"></picture>', /picture|source|evil/],
    ['video with a poster', '<video src="http://evil.example/v.mp4" poster="http://evil.example/p.png"></video>', /video|evil/],
    ['audio', '<audio autoplay src="http://evil.example/a.mp3"></audio>', /audio|evil/],
    ['svg fetching an image', '<svg><image href="http://evil.example/s.png"/></svg>', /svg|image|evil/],
    ['an svg data image', '<img src="data:image/svg+xml;base64,PHN2Zz4=">', /<img/],
    ['a linked style sheet', '<link rel="stylesheet" href="http://evil.example/x.css">', /link|evil/],
    ['a refresh to another site', '<meta http-equiv="refresh" content="0;url=http://evil.example">', /meta|evil/],
    ['a frame', '<iframe src="http://evil.example"></iframe>', /iframe|evil/],
    ['a form posting elsewhere', '<form action="http://evil.example"><input name="q"><button>go</button></form>', /form|input|button|evil/],
    ['a script link', '[click](javascript:alert(1))', /javascript|href/],
    ['an event handler', '<a href="https://ok.example" onclick="alert(1)">x</a>', /onclick|alert/],
    ['classes and ids of the app', '<div class="overlay" id="app">x</div>', /class|id=/],
  ])('%s is cut away', (_label, source, forbidden) => {
    expect(render(source, PLATFORM)).not.toMatch(forbidden);
  });

  it('keeps text, links, task lists and the platform own images', () => {
    const html = render(
      [
        '**bold** [site](https://maker.example/a) ![logo](/files/logo.png)',
        `![inline](${PNG}) <img src="http://127.0.0.1:18620/files/b.png" alt="b"> ![cdn](http://evil.example/c.png)`,
        '',
        '- [x] done',
      ].join('\n'),
      PLATFORM,
    );
    const doc = new DOMParser().parseFromString(html, 'text/html');
    expect(doc.querySelector('strong')?.textContent).toBe('bold');
    const link = doc.querySelector('a')!;
    expect(link.getAttribute('href')).toBe('https://maker.example/a');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    expect(Array.from(doc.querySelectorAll('img'), (i) => i.getAttribute('src'))).toEqual([
      'http://127.0.0.1:18620/files/logo.png',
      PNG,
      'http://127.0.0.1:18620/files/b.png',
    ]);
    // A refused image leaves its description, not a hole.
    expect(doc.body.textContent).toContain('cdn');
    const box = doc.querySelector('input')!;
    expect(box.getAttribute('type')).toBe('checkbox');
    expect(box.hasAttribute('disabled')).toBe(true);
  });

  it('shows no remote image without a platform address', () => {
    expect(render(`![a](${PLATFORM}/a.png) ![b](${PNG})`)).not.toContain(PLATFORM);
    expect(allowedImageSource(`${PLATFORM}/a.png`, 'not a url')).toBeNull();
    expect(allowedImageSource('https://127.0.0.1:18620/a.png', PLATFORM)).toBe('https://127.0.0.1:18620/a.png');
  });

  it('hands a plain click on an announcement link to the browser', () => {
    const open = vi.fn();
    const remove = installLinkHandler(document, open);
    document.body.innerHTML = render('see [the notes](https://maker.example/notes)', PLATFORM);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    document.querySelector('a')!.dispatchEvent(click);
    remove();
    expect(open).toHaveBeenCalledWith('https://maker.example/notes');
    expect(click.defaultPrevented).toBe(true);
  });
});
