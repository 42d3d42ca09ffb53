import { afterEach, describe, expect, it } from 'vitest';
import {
  compareVersions,
  isUnread,
  mayPopUp,
  messageList,
  readIds,
  READ_KEY,
  updateMessage,
  updateStatusText,
  type MessageContext,
} from './messages';
import { announcement, release, updateInfo } from '../test/fakeCore';
import type { Announcement } from './types';

afterEach(() => localStorage.clear());

describe('compareVersions', () => {
  it.each([
    ['V1.2', '1.2.0', 0],
    ['1.10', '1.9', 1],
    ['1.2.0-beta', '1.2.1', -1],
    ['v0.1.5', '0.1.5', 0],
    ['2', '1.99.99', 1],
  ])('%s vs %s → %i', (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
  });
});

describe('stored id lists', () => {
  it.each([
    ['["3","x",5]', [3, 5]],
    ['{"a":1}', []],
    ['not json', []],
    ['[1, null, true]', [1, 0, 1]],
  ])('%s reads as %j', (stored, ids) => {
    localStorage.setItem(READ_KEY, stored);
    expect(readIds(READ_KEY)).toEqual(ids);
  });
});

const ann = (id: number, over: Partial<Announcement> = {}): Announcement =>
  announcement({ id, title: 't' + id, content: 'c', kind: 'notice', ...over });
const ctx = (over: Partial<MessageContext> = {}): MessageContext => ({
  updateInfo: null,
  appVersion: '0.1.5',
  read: [],
  muted: [],
  seen: [],
  dismissed: [],
  ...over,
});

describe('announcement rules', () => {
  const notice = ann(7, { kind: 'Update', linkedVersion: '0.1.5', popup: true });

  it('an update notice for the running version is listed only until the check answers', () => {
    expect(messageList([notice], ctx())).toHaveLength(1);
    expect(isUnread(notice, ctx())).toBe(true);
    const checked = ctx({ updateInfo: updateInfo({ updateAvailable: true, latest: release({ version: '0.2.0' }) }) });
    expect(messageList([notice], checked)).toHaveLength(0);
    expect(isUnread(notice, checked)).toBe(false);
    expect(mayPopUp(notice, checked)).toBe(false);
  });

  it('with no update offered every update notice is hidden, others stay', () => {
    const list = [ann(1, { kind: 'update', linkedVersion: '9.0' }), ann(2)];
    expect(messageList(list, ctx({ updateInfo: updateInfo({ updateAvailable: false }) })).map((a) => a.id)).toEqual([2]);
  });

  it('lists newest first; read and muted are not unread; muted and dismissed do not pop up', () => {
    const list = [ann(1, { popup: true }), ann(3, { popup: true }), ann(2, { popup: true })];
    expect(messageList(list, ctx()).map((a) => a.id)).toEqual([3, 2, 1]);
    const c = ctx({ read: [1], muted: [2], dismissed: [3] });
    expect(list.map((a) => isUnread(a, c))).toEqual([false, true, false]);
    expect(list.map((a) => mayPopUp(a, c))).toEqual([true, false, false]);
  });
});

describe('update texts', () => {
  it.each([
    [null, '进入软件时会自动检查'],
    [updateInfo({ updateAvailable: true, forceUpdate: true, latest: release({ version: '0.2.0' }) }), '有新版本 0.2.0（需尽快更新）'],
    [updateInfo({ updateAvailable: true, message: '请稍后', latest: null }), '请稍后'],
    [updateInfo({ updateAvailable: false, message: '' }), '已是最新版本'],
  ])('status %j', (info, text) => {
    expect(updateStatusText(info)).toBe(text);
  });

  it('the dialog message carries the change log under its own heading', () => {
    expect(updateMessage(null)).toBe('确认安装最新版本？');
    expect(updateMessage(updateInfo({ updateAvailable: true, latest: release({ version: '0.2.0', changelog: '  ' }) }))).toBe(
      '发现新版本 **0.2.0**。\n\n更新时软件会退出并自动重新打开。',
    );
    expect(updateMessage(updateInfo({ updateAvailable: true, latest: release({ version: '0.2.0', changelog: '- fix' }) }))).toBe(
      '发现新版本 **0.2.0**。\n\n更新时软件会退出并自动重新打开。\n\n---\n\n### 更新内容\n\n- fix',
    );
  });
});
