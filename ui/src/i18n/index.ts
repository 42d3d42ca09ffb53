// The page's languages through vue-i18n (its small build, petite-vue-i18n: the page needs only
// translation, not dates, numbers or components). Chinese is the default and always loaded; English is a
// chunk of its own, fetched the first time it is chosen, so the first screen carries one catalogue.
// The catalogues use one piece of syntax, {name} placeholders, so the page brings its own small
// message compiler instead of vue-i18n's (the build leaves that out): the first screen stays
// smaller, and nothing is ever turned into code, so the page's policy (no eval) holds.
import { createI18n, type MessageCompiler, type MessageContext, type MessageResolver, type PathValue } from 'petite-vue-i18n';
import zhFirst from './zh-CN-first';
import type zhCN from './zh-CN';

export type Language = 'zh-CN' | 'en';
export const LANGUAGES: readonly Language[] = ['zh-CN', 'en'];
/** Each language under its own name, as the switch in Settings offers it. */
export const LANGUAGE_NAMES: Record<Language, string> = { 'zh-CN': '中文', en: 'English' };

const PLACEHOLDER = /\{(\w+)\}/g;

/** A catalogue text as a message: each {name} is replaced by that named value, the rest is kept. */
export const compilePlaceholders: MessageCompiler = (source) => {
  const text = typeof source === 'string' ? source : '';
  return (ctx: MessageContext<string>) => text.replace(PLACEHOLDER, (_, name: string) => String(ctx.named(name) ?? ''));
};

/**
 * Finds a dotted key ("tunnels.save") in the nested catalogues. The small build resolves only flat
 * keys by itself; vue-i18n's path parser (with brackets and quoting) is more than these keys need.
 */
export const resolveDotted: MessageResolver = (messages, path) => {
  let at: unknown = messages;
  for (const part of path.split('.')) {
    if (at === null || typeof at !== 'object') return null;
    at = (at as Record<string, unknown>)[part];
  }
  return (at ?? null) as PathValue;
};

export const i18n = createI18n({
  legacy: false,
  messageResolver: resolveDotted,
  locale: 'zh-CN',
  fallbackLocale: 'zh-CN',
  // The rest of the Chinese words come with the parts that use them (./later).
  messages: { 'zh-CN': zhFirst } as unknown as Record<string, typeof zhCN>,
  messageCompiler: compilePlaceholders,
  missingWarn: false,
  fallbackWarn: false,
});

/** The global translator, for stores and plain modules; reactive on the chosen language. */
export const t = i18n.global.t;

/** Any Chinese locale (zh, zh_CN.UTF-8, zh-Hant-TW) reads Chinese; every other one English. */
export function languageForLocale(locale: string | null | undefined): Language {
  return /^zh(?![a-z])/i.test((locale ?? '').trim()) ? 'zh-CN' : 'en';
}

export function isLanguage(v: unknown): v is Language {
  return v === 'zh-CN' || v === 'en';
}

export function currentLanguage(): Language {
  return i18n.global.locale.value as Language;
}

/** Where the page remembers its last language, to speak it before the configuration arrives. */
export const LANGUAGE_KEY = 'tovra-language';

export function readStoredLanguage(): Language {
  try {
    const v = window.localStorage.getItem(LANGUAGE_KEY);
    return isLanguage(v) ? v : 'zh-CN';
  } catch {
    return 'zh-CN';
  }
}

/** Switches the page's words; the English catalogue is fetched the first time. */
export async function setLanguage(language: Language): Promise<void> {
  if (language === 'en' && !i18n.global.availableLocales.includes('en')) {
    const { default: en } = await import('./en');
    i18n.global.setLocaleMessage('en', en);
  }
  i18n.global.locale.value = language;
  document.documentElement.lang = language;
  try {
    window.localStorage.setItem(LANGUAGE_KEY, language);
  } catch {
    // Without web storage the next start waits for the configuration, as the first one did.
  }
}
