// What each cause the core names means to the user and what to do about it, in the chosen
// language. The core sends a
// cause code beside its text; the page decides by the code alone and never reads the text, which
// is always shown as it came so nothing hides behind a vague sentence. A code this page does not
// know yet shows the text.
import type { Cause } from '../bridge/contract';
import { errorCause, errorText } from '../bridge';
import { t } from '../i18n';

/** Something the message can offer to do about its cause. */
export type ErrorAction = 'open-settings' | 'open-frpc-folder' | 'retry' | 'check-update' | 'change-port' | 'diagnose';

export interface ExplainedError {
  /** The core's cause code; 'unknown' when it sent none this page knows. */
  cause: string;
  title: string;
  /** What happened, in plain words. Empty for an unknown cause (the original text says it). */
  explanation: string;
  /** What the user can do. */
  fix: string;
  action?: { kind: ErrorAction; label: string; field?: string };
  /** The text as the core or frpc wrote it. */
  original: string;
}

interface CauseUse {
  action?: { kind: ErrorAction; field?: string };
}

const RETRY = { kind: 'retry' } as const;
const settings = (field: string) => ({ kind: 'open-settings', field }) as const;
const ACTION_LABEL: Record<ErrorAction, string> = {
  retry: 'errors.retry',
  'open-settings': 'errors.openSettings',
  'open-frpc-folder': 'errors.openFrpcFolder',
  'check-update': 'errors.checkUpdate',
  'change-port': 'tunnels.changePort',
  diagnose: 'notices.diagnose',
};

/**
 * What the page offers for every cause the core declares; the words are in the catalogues. The
 * type makes a newly declared cause a compile error here.
 */
export const CAUSE_TABLE: Record<Cause, CauseUse> = {
  'config-invalid': { action: settings('serverAddr') },
  'config-unreadable': {},
  'frpc-missing': { action: { kind: 'open-frpc-folder' } },
  'frpc-unsupported': { action: { kind: 'open-frpc-folder' } },
  'frpc-unresponsive': { action: RETRY },
  'frpc-running': {},
  'login-refused': { action: settings('token') },
  'server-unreachable': { action: RETRY },
  'port-not-leased': { action: RETRY },
  // Deleting and creating the tunnel again would lease the same port: offer another one.
  'port-taken': { action: { kind: 'change-port' } },
  'local-service-down': {},
  'platform-unreachable': { action: settings('apiBase') },
  'token-refused': { action: settings('apiToken') },
  timeout: { action: settings('apiBase') },
  'platform-refused': {},
  checksum: { action: { kind: 'check-update' } },
  'download-cut': { action: { kind: 'check-update' } },
};

/** The reading of one failure: its cause code (if any) and its text. */
export function explainCause(cause: string | null | undefined, text: string): ExplainedError {
  const original = text.trim();
  if (cause && Object.hasOwn(CAUSE_TABLE, cause)) {
    const use = CAUSE_TABLE[cause as Cause];
    const key = `errors.cause.${cause}`;
    const out: ExplainedError = {
      cause,
      title: t(`${key}.title`),
      explanation: t(`${key}.explanation`),
      fix: t(`${key}.fix`),
      original,
    };
    if (use.action) out.action = { ...use.action, label: t(ACTION_LABEL[use.action.kind]) };
    return out;
  }
  return { cause: 'unknown', title: t('errors.failed'), explanation: '', fix: '', original };
}

/** The reading of a rejected command: the core's cause and text travel on the error. */
export function explainError(e: unknown): ExplainedError {
  return explainCause(errorCause(e), errorText(e));
}

/** One short line for places with little room (a tunnel row): the plain title, or the text itself. */
export function shortReason(cause: string | null | undefined, text: string): string {
  const e = explainCause(cause, text);
  if (e.cause === 'unknown') return e.original;
  return e.explanation ? t('errors.joiner', { title: e.title, explanation: e.explanation }) : e.title;
}
