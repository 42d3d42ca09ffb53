import { defineStore } from 'pinia';
import { ref } from 'vue';
import { appWindow, invoke } from '../bridge';
import { explainError, type ExplainedError } from '../lib/errors';

export const TOAST_MS = 2400;
export const WEBSITE_URL: string = __TOVRA_WEBSITE_URL__;

/** A failure kept on screen until the user dismisses it. */
export interface Notice {
  id: number;
  error: ExplainedError;
}

/**
 * What the window tells the user (the passing toast, the failures kept on screen) and the
 * window's own links (the working folder, frpc's folder, the website).
 */
export const useUiStore = defineStore('ui', () => {
  const toast = ref('');
  const notices = ref<Notice[]>([]);
  const workingDir = ref('');

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  let noticeId = 1;

  function showToast(text: string) {
    toast.value = text;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toast.value = '';
    }, TOAST_MS);
  }

  /** Keeps an error on screen until dismissed; the same text again is not shown twice. */
  function showError(e: unknown) {
    const error = explainError(e);
    if (notices.value.some((n) => n.error.original === error.original)) return;
    notices.value = [...notices.value, { id: noticeId++, error }];
  }

  function dismissNotice(id: number) {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

  function openWorkDir() {
    invoke('open_working_dir').catch(() => {});
  }

  /** The folder a user's own frpc belongs in (the program's, which is searched first). */
  function openFrpcFolder() {
    invoke('open_frpc_folder').catch(showError);
  }

  function openWebsite() {
    try {
      appWindow.openUrl(WEBSITE_URL);
    } catch (e) {
      showError(e);
    }
  }

  function dispose() {
    clearTimeout(toastTimer);
  }

  return {
    toast,
    notices,
    workingDir,
    showToast,
    showError,
    dismissNotice,
    openFrpcFolder,
    openWorkDir,
    openWebsite,
    dispose,
  };
});
