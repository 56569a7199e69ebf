// The page's language: which one it starts in, how a choice is stored and
// applied to the document, and `formatMessage`, which every visible text goes
// through. `formatMessage` reads the current language from rune state, so any
// template or $derived that calls it re-renders when the language changes.
import { MessageBook, isWellFormedTag, type MessageValues } from './format';
import { catalogues, type Catalogue } from './messages/index';
import { detectLanguage, rtlLanguages } from './languages';

export { languages, rtlLanguages, languageAliases, searchLanguages, handMaintainedLanguages } from './languages';
export type { MessageValues } from './format';

const STORAGE_KEY = 'locale';

const book = new MessageBook();
for (const [lang, cat] of Object.entries(catalogues)) book.register(lang, cat);

let current = $state('');
// Bumped when a catalogue is added, so bound texts look their keys up again.
let generation = $state(0);

/** Adds (merges) a catalogue for a language after start-up. */
export function registerCatalogue(lang: string, catalogue: Catalogue): void {
  book.register(lang, catalogue);
  generation++;
}

/** The current language id, read reactively. */
export function currentLocale(): string {
  return current;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export interface LanguageEnv {
  stored: string | null;
  preferred: readonly (string | null | undefined)[];
}

function browserEnv(): LanguageEnv {
  const st = storage();
  let stored: string | null = null;
  try {
    stored = st ? st.getItem(STORAGE_KEY) : null;
  } catch {
    stored = null;
  }
  const nav = typeof navigator === 'undefined' ? null : navigator;
  const preferred = nav ? [nav.language, ...(nav.languages ?? [])] : [];
  return { stored, preferred };
}

export function initialLanguage(env: LanguageEnv = browserEnv()): string {
  if (env.stored) return env.stored;
  return detectLanguage(env.preferred) ?? 'en';
}

function applyToDocument(id: string): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.dir = rtlLanguages.has(id) ? 'rtl' : 'ltr';
  root.lang = id;
}

export function initLanguage(env?: LanguageEnv): void {
  const initial = initialLanguage(env);
  if (isWellFormedTag(initial)) {
    current = initial;
  } else {
    console.warn(`[i18n] "${initial}" is not a language tag; using English`);
    current = 'en';
  }
  applyToDocument(initial);
}

export function setLanguage(id: string): void {
  current = id;
  try {
    storage()?.setItem(STORAGE_KEY, id);
  } catch {
    // a full or blocked storage only loses the remembered choice
  }
  applyToDocument(id);
}

export function formatMessage(key: string, options?: { values?: MessageValues }): string {
  void generation;
  return book.format(current || 'en', key, options?.values);
}
