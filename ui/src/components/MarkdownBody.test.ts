// @vitest-environment jsdom
// happy-dom's tree walking lets DOMPurify pass active content through, so the sanitiser is
// checked against jsdom, which behaves like the browser here.
import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { ref } from 'vue';
import { IMAGE_BASE_KEY, loadMarkdown } from '../lib/markdown';
import MarkdownBody from './MarkdownBody.vue';

describe('MarkdownBody', () => {
  it('renders nothing for white space', () => {
    expect(mount(MarkdownBody, { props: { source: '  \n ' } }).find('.markdown').exists()).toBe(false);
  });

  it('renders GFM with single line breaks and strips active content', async () => {
    const w = mount(MarkdownBody, {
      props: {
        source:
          'a\nb\n\n| x |\n|---|\n| 1 |\n\n<img src=x onerror="alert(1)"><script>alert(2)</script>[l](javascript:alert(3))',
        compact: true,
      },
      // The platform the page talks to: relative images come from it.
      global: { provide: { [IMAGE_BASE_KEY as symbol]: ref('http://127.0.0.1:18620/') } },
    });
    await loadMarkdown();
    await flushPromises();
    const html = w.html();
    expect(html).toContain('<br>');
    expect(html).toContain('<table>');
    expect(html).toContain('<img src="http://127.0.0.1:18620/x" referrerpolicy="no-referrer">');
    expect(html).not.toMatch(/onerror|<script|javascript:/);
    expect(w.find('.markdown.compact').exists()).toBe(true);
  });
});
