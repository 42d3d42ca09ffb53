import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeCore } from '../test/fakeCore';
import { ANNOUNCEMENT_RETRY_MS } from './messages';

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('announcements', () => {
  it('a failed announcement fetch is remembered and tried again later', async () => {
    vi.useFakeTimers();
    const { t, messages, session } = makeCore();
    t.fail('fetch_announcements', '拉取公告失败: Could not connect');
    await session.init();
    await vi.advanceTimersByTimeAsync(0);
    expect(messages.announcementsFailed).toBe(true);
    t.on('fetch_announcements', []);
    await vi.advanceTimersByTimeAsync(ANNOUNCEMENT_RETRY_MS);
    expect(messages.announcementsFailed).toBe(false);
    session.dispose();
  });
});
