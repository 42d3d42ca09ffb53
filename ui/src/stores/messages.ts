import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { invoke, listen, type Unlisten } from '../bridge';
import { isUnread, mayPopUp, messageList, MUTED_KEY, readIds, READ_KEY, SEEN_KEY, writeIds, type MessageContext } from '../lib/messages';
import type { Announcement, OtaProgress, UpdateInfo } from '../lib/types';
import { t } from '../i18n';
import { useUiStore } from './ui';

export const ANNOUNCEMENT_RETRY_MS = 5 * 60 * 1000;

/** The operator's announcements (with what this user has read or muted) and the program's updates. */
export const useMessagesStore = defineStore('messages', () => {
  const appVersion = ref('0.1.0');
  const announcements = ref<Announcement[]>([]);
  /** Whether the announcements could not be fetched (the panel says so instead of "暂无消息"). */
  const announcementsFailed = ref(false);
  const updateInfo = ref<UpdateInfo | null>(null);
  const otaProgress = ref<OtaProgress | null>(null);
  const updateChecking = ref(false);
  const updateApplying = ref(false);

  const mutedIds = ref<number[]>(readIds(MUTED_KEY));
  const readIdsList = ref<number[]>(readIds(READ_KEY));
  const seenIds = ref<number[]>(readIds(SEEN_KEY));
  /** Closed in this run only: they pop up again next time. */
  const dismissedIds = ref<number[]>([]);
  const popup = ref<Announcement | null>(null);

  let announcementsTimer: ReturnType<typeof setTimeout> | undefined;

  const messageCtx = computed<MessageContext>(() => ({
    updateInfo: updateInfo.value,
    appVersion: appVersion.value,
    read: readIdsList.value,
    muted: mutedIds.value,
    dismissed: dismissedIds.value,
    seen: seenIds.value,
  }));
  /** What the message panel lists. */
  const list = computed(() => messageList(announcements.value, messageCtx.value));
  const anyUnread = computed(() => announcements.value.some((a) => isUnread(a, messageCtx.value)));

  function unread(a: Announcement): boolean {
    return isUnread(a, messageCtx.value);
  }

  // A popup is chosen again only when the list, the update answer or the version changes, so
  // closing one does not immediately show the next.
  watch([announcements, updateInfo, appVersion], () => {
    if (popup.value && !mayPopUp(popup.value, messageCtx.value)) popup.value = null;
    if (!popup.value) popup.value = announcements.value.find((a) => mayPopUp(a, messageCtx.value)) ?? null;
  });

  function dismissPopup() {
    if (popup.value) dismissedIds.value = [...dismissedIds.value, popup.value.id];
    popup.value = null;
  }

  /** 知道了: the pop-up is read (the bell's dot goes) and does not come back in later runs. */
  function acknowledgePopup() {
    const a = popup.value;
    if (!a) return;
    if (!seenIds.value.includes(a.id)) {
      seenIds.value = [...seenIds.value, a.id];
      writeIds(SEEN_KEY, seenIds.value);
    }
    if (!readIdsList.value.includes(a.id)) {
      readIdsList.value = [...readIdsList.value, a.id];
      writeIds(READ_KEY, readIdsList.value);
    }
    dismissPopup();
  }

  function mutePopup() {
    if (!popup.value) return;
    mutedIds.value = [...mutedIds.value, popup.value.id];
    writeIds(MUTED_KEY, mutedIds.value);
    dismissPopup();
  }

  function readAll() {
    const ids = new Set([...readIdsList.value, ...announcements.value.map((a) => a.id)]);
    readIdsList.value = [...ids];
    writeIds(READ_KEY, readIdsList.value);
    popup.value = null;
  }

  async function refreshAnnouncements() {
    clearTimeout(announcementsTimer);
    try {
      const fetched = await invoke('fetch_announcements');
      if (Array.isArray(fetched)) announcements.value = fetched;
      announcementsFailed.value = false;
    } catch {
      // The panel says the platform could not be reached; a later try may bring the list.
      announcementsFailed.value = true;
      announcementsTimer = setTimeout(() => void refreshAnnouncements(), ANNOUNCEMENT_RETRY_MS);
    }
  }

  async function loadAppVersion() {
    try {
      appVersion.value = await invoke('get_app_version');
    } catch {
      // The footer keeps its placeholder version.
    }
  }

  async function checkUpdate(silent = false): Promise<UpdateInfo> {
    const ui = useUiStore();
    updateChecking.value = true;
    try {
      const info = (await invoke('check_app_update')) as unknown as UpdateInfo;
      updateInfo.value = info;
      if (!silent) {
        if (info.updateAvailable) ui.showToast(t('store.newVersion', { version: info.latest?.version ?? '' }));
        else ui.showToast(info.message || t('store.upToDate'));
      }
      return info;
    } catch (e) {
      if (!silent) ui.showError(e);
      throw e;
    } finally {
      updateChecking.value = false;
    }
  }

  // Set when the user calls the download off, so its ending reads as their choice, not a fault.
  const updateCancelling = ref(false);

  async function applyUpdate(): Promise<string> {
    const ui = useUiStore();
    updateApplying.value = true;
    updateCancelling.value = false;
    otaProgress.value = { stage: 'start', downloaded: 0, total: 1, percent: 0, message: t('store.preparing') };
    try {
      const text = await invoke('apply_app_update');
      ui.showToast(String(text));
      return text;
    } catch (e) {
      otaProgress.value = null;
      if (updateCancelling.value) ui.showToast(t('store.updateCancelled'));
      else ui.showError(e);
      throw e;
    } finally {
      updateApplying.value = false;
      updateCancelling.value = false;
    }
  }

  /** Calls off a running download; the pending applyUpdate then ends. */
  async function cancelUpdate() {
    if (!updateApplying.value) return;
    updateCancelling.value = true;
    try {
      await invoke('cancel_app_update');
    } catch (e) {
      updateCancelling.value = false;
      useUiStore().showError(e);
    }
  }

  let unlisten: Unlisten | null = null;
  function subscribe() {
    unlisten?.();
    unlisten = listen('ota-progress', (p) => {
      otaProgress.value = p;
    });
  }

  function dispose() {
    unlisten?.();
    unlisten = null;
    clearTimeout(announcementsTimer);
  }

  return {
    appVersion,
    announcements,
    announcementsFailed,
    updateInfo,
    otaProgress,
    updateChecking,
    updateApplying,
    updateCancelling,
    cancelUpdate,
    popup,
    list,
    anyUnread,
    unread,
    dismissPopup,
    acknowledgePopup,
    mutePopup,
    readAll,
    refreshAnnouncements,
    loadAppVersion,
    checkUpdate,
    applyUpdate,
    subscribe,
    dispose,
  };
});
