// The page's language: which one it starts in, how a choice is stored and
// applied to the document, and `formatMessage`, which every visible text goes
// through. `formatMessage` reads the current language from rune state, so any
// template or $derived that calls it re-renders when the language changes.
import { MessageBook, isWellFormedTag, type MessageValues } from './format';
import { catalogueLoaders, english, type Catalogue } from './messages/index';
import { detectLanguage, rtlLanguages } from './languages';
import { isolatePaths } from './bidi';

export { isolatePaths } from './bidi';
export { languages, rtlLanguages, languageAliases, searchLanguages, handMaintainedLanguages } from './languages';
export type { MessageValues } from './format';

const STORAGE_KEY = 'locale';

const book = new MessageBook();
book.register('en', english);

let current = $state('');
// Bumped when a catalogue is added, so bound texts look their keys up again.
let generation = $state(0);

/** Adds (merges) a catalogue for a language after start-up. */
export function registerCatalogue(lang: string, catalogue: Catalogue): void {
  book.register(lang, catalogue);
  generation++;
}

// Catalogues being fetched, by language id; a failed fetch is forgotten so a
// later choice tries again.
const fetching = new Map<string, Promise<void>>();
const fetched = new Set<string>();

/**
 * Fetches what `lang` needs beyond English (itself and its shorter forms, each
 * once). Null when everything is already there, so a switch can happen at once.
 */
export function loadCatalogue(lang: string): Promise<void> | null {
  const wanted = book.candidates(lang).filter((l) => l in catalogueLoaders && !fetched.has(l));
  if (wanted.length === 0) return null;
  return Promise.all(
    wanted.map((l) => {
      let p = fetching.get(l);
      if (!p) {
        p = catalogueLoaders[l]().then(
          (cat) => {
            book.register(l, cat);
            fetched.add(l);
            generation++;
          },
          (e) => {
            fetching.delete(l);
            throw e;
          }
        );
        fetching.set(l, p);
      }
      return p;
    })
  ).then(() => undefined);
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

// Only the newest choice is applied when fetches finish out of order.
let choice = 0;

/** Applies `id` once its catalogue is there, so no text shows in the wrong language or as its key. */
function switchWhenLoaded(id: string, apply: () => void): Promise<void> | undefined {
  const mine = ++choice;
  const loading = isWellFormedTag(id) ? loadCatalogue(id) : null;
  if (!loading) {
    apply();
    return undefined;
  }
  return loading.then(
    () => {
      if (mine === choice) apply();
    },
    (e) => {
      // An unreachable catalogue leaves English texts by fallback, as for a language without one.
      console.warn(`[i18n] catalogue for "${id}" did not load:`, e);
      if (mine === choice) apply();
    }
  );
}

/**
 * Starts in the stored or browser language. Returns a promise when that
 * language's catalogue must be fetched first; the page waits for it.
 */
export function initLanguage(env?: LanguageEnv): Promise<void> | undefined {
  const initial = initialLanguage(env);
  return switchWhenLoaded(initial, () => {
    if (isWellFormedTag(initial)) {
      current = initial;
    } else {
      console.warn(`[i18n] "${initial}" is not a language tag; using English`);
      current = 'en';
    }
    applyToDocument(initial);
  });
}

/** Stores the choice at once and switches the page when its catalogue is there. */
export function setLanguage(id: string): Promise<void> {
  try {
    storage()?.setItem(STORAGE_KEY, id);
  } catch {
    // a full or blocked storage only loses the remembered choice
  }
  return (
    switchWhenLoaded(id, () => {
      current = id;
      applyToDocument(id);
    }) ?? Promise.resolve()
  );
}

/** A text not from the catalogue (an engine's message) with its paths set apart, as formatMessage sets them. */
export function pathsApart(text: string): string {
  return rtlLanguages.has((current || 'en').split('-')[0]) ? isolatePaths(text) : text;
}

export function formatMessage(key: string, options?: { values?: MessageValues }): string {
  void generation;
  const lang = current || 'en';
  const text = book.format(lang, key, options?.values);
  return rtlLanguages.has(lang.split('-')[0]) ? isolatePaths(text) : text;
}
