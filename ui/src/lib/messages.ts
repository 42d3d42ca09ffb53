// Rules of the announcements and the update notice, free of the DOM so they can be tested directly.
import type { Announcement, UpdateInfo } from './types';
import { t } from '../i18n';

export const READ_KEY = 'tovra.readAnnouncementIds';
export const MUTED_KEY = 'tovra.mutedAnnouncementIds';
/** Pop-ups the user answered with 知道了: they do not come back at the next launch. */
export const SEEN_KEY = 'tovra.seenPopupAnnouncementIds';

function pieces(v: string): number[] {
  return v
    .trim()
    .replace(/^[vV]/, '')
    .split(/[.+-]/)
    .map((p) => {
      const m = /^\d+/.exec(p);
      return m ? Number(m[0]) : 0;
    });
}

/** 1 when a is the newer version, -1 when b is, 0 when they are the same. */
export function compareVersions(a: string, b: string): number {
  const x = pieces(a);
  const y = pieces(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0 ? 1 : -1;
  }
  return 0;
}

/** A stored list of announcement ids; anything unreadable counts as none. */
export function readIds(key: string, storage: Storage = localStorage): number[] {
  try {
    const v = JSON.parse(storage.getItem(key) ?? 'null');
    if (!Array.isArray(v)) return [];
    return v.map((x) => Number(x)).filter((n) => Number.isFinite(n));
  } catch {
    return [];
  }
}

export function writeIds(key: string, ids: number[], storage: Storage = localStorage): void {
  try {
    storage.setItem(key, JSON.stringify(ids));
  } catch {
    // The marks then last for this run only.
  }
}

export interface MessageContext {
  updateInfo: UpdateInfo | null;
  appVersion: string;
  read: number[];
  muted: number[];
  dismissed: number[];
  /** Acknowledged pop-ups (kept across runs). */
  seen: number[];
}

/** An update notice about a version this program already has, or when no update is offered. */
export function isHiddenUpdateNotice(a: Announcement, ctx: Pick<MessageContext, 'updateInfo' | 'appVersion'>): boolean {
  if (String(a.kind ?? '').toLowerCase() !== 'update' || !ctx.updateInfo) return false;
  if (!ctx.updateInfo.updateAvailable) return true;
  const linked = String(a.linkedVersion ?? '').trim();
  return linked !== '' && compareVersions(linked, ctx.appVersion) <= 0;
}

export function isUnread(a: Announcement, ctx: MessageContext): boolean {
  return !isHiddenUpdateNotice(a, ctx) && !ctx.read.includes(a.id) && !ctx.muted.includes(a.id);
}

export function mayPopUp(a: Announcement, ctx: MessageContext): boolean {
  return (
    a.popup === true &&
    !ctx.muted.includes(a.id) &&
    !ctx.dismissed.includes(a.id) &&
    !ctx.seen.includes(a.id) &&
    !isHiddenUpdateNotice(a, ctx)
  );
}

export function messageList(list: Announcement[], ctx: MessageContext): Announcement[] {
  return list.filter((a) => !isHiddenUpdateNotice(a, ctx)).sort((a, b) => b.id - a.id);
}

/** The markdown of the update dialog. */
export function updateMessage(info: UpdateInfo | null): string {
  const latest = info?.latest;
  if (!latest) return t('update.confirmLatest');
  let text = t('update.found', { version: latest.version });
  const log = String(latest.changelog ?? '').trim();
  if (log) text += t('update.changes') + latest.changelog;
  return text;
}

export function updateStatusText(info: UpdateInfo | null): string {
  if (!info) return t('update.autoCheck');
  if (info.updateAvailable && info.latest) {
    return t('update.available', { version: info.latest.version }) + (info.forceUpdate ? t('update.urgent') : '');
  }
  return info.message || t('update.upToDate');
}
