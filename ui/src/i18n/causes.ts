// Each cause's short title comes from the core's declaration (the alerts on the desktop use the
// same one); the catalogues add what the page says beyond it.
import { CAUSE_TITLES, type Cause } from '../bridge/contract';

export interface CauseWords {
  explanation: string;
  fix: string;
}

export function causeMessages(
  language: keyof (typeof CAUSE_TITLES)[Cause],
  words: Record<Cause, CauseWords>,
): Record<Cause, CauseWords & { title: string }> {
  const out = {} as Record<Cause, CauseWords & { title: string }>;
  for (const c of Object.keys(words) as Cause[]) out[c] = { title: CAUSE_TITLES[c][language], ...words[c] };
  return out;
}
