import { defineStore } from 'pinia';
import { ref, watchEffect } from 'vue';
import { appWindow, invoke } from '../bridge';
import { explainError, type ExplainedError } from '../lib/errors';

export const TOAST_MS = 2400;
export const WEBSITE_URL: string = __TOVRA_WEBSITE_URL__;

/** A failure kept on screen until the user dismisses it or its cause is gone. */
export interface Notice {
  id: number;
  error: ExplainedError;
  /** What the notice is about: a second notice about the same thing replaces the first. */
  key: string;
  /** True once what the notice is about no longer holds (the tunnel runs, say). */
  gone?: () => boolean;
  /** The tunnel the notice is about, for an action on it (换一个端口). */
  target?: number;
}

export interface NoticeOptions {
  key?: string;
  gone?: () => boolean;
  target?: number;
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

  /**
   * Keeps an error on screen until dismissed or, given `gone`, until its cause is over. A notice
   * about the same thing (`key`, else the same text) takes the place of the one already shown.
   */
  function showError(e: unknown, opts: NoticeOptions = {}) {
    const error = explainError(e);
    // Another port is leased for one tunnel: a notice that names none has nothing to offer it for.
    if (error.action?.kind === 'change-port' && opts.target === undefined) delete error.action;
    const key = opts.key ?? 'text:' + error.original;
    const notice: Notice = { id: noticeId++, error, key, gone: opts.gone, target: opts.target };
    if (notice.gone?.()) return;
    const at = notices.value.findIndex((n) => n.key === key || n.error.original === error.original);
    if (at < 0) notices.value = [...notices.value, notice];
    else notices.value = notices.value.map((n, i) => (i === at ? { ...notice, id: n.id } : n));
  }

  function dismissNotice(id: number) {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

  /** Closes the newest notice; false when there was none. */
  function dismissLatest(): boolean {
    if (!notices.value.length) return false;
    notices.value = notices.value.slice(0, -1);
    return true;
  }

  // A notice whose cause has passed would only mislead ("未能开启" beside a running row).
  watchEffect(() => {
    const stale = notices.value.filter((n) => n.gone?.());
    if (stale.length) notices.value = notices.value.filter((n) => !stale.includes(n));
  });

  /** Where nothing can open the folder, the core's answer says where it is (to copy from the notice). */
  function openWorkDir() {
    invoke('open_working_dir').catch(showError);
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
    dismissLatest,
    openFrpcFolder,
    openWorkDir,
    openWebsite,
    dispose,
  };
});
