// The languages the interface offers, in the order of the language pickers.
export interface LanguageRow {
  id: string;
  label: string;
  en: string;
}

export const languages: readonly LanguageRow[] = Object.freeze([
  { id: 'en', label: 'English', en: 'English' },
  { id: 'de', label: 'Deutsch', en: 'German' },
  { id: 'fr', label: 'Français', en: 'French' },
  { id: 'pl', label: 'Polski', en: 'Polish' },
  { id: 'sv', label: 'Svenska', en: 'Swedish' },
  { id: 'hu', label: 'Magyar', en: 'Hungarian' },
  { id: 'ja', label: '日本語', en: 'Japanese' },
  { id: 'ko', label: '한국어', en: 'Korean' },
  { id: 'ru', label: 'Русский', en: 'Russian' },
  { id: 'zh', label: '中文', en: 'Chinese' },
  { id: 'ar', label: 'العربية', en: 'Arabic' },
  { id: 'hi', label: 'हिन्दी', en: 'Hindi' },
  { id: 'bn', label: 'বাংলা', en: 'Bengali' },
  { id: 'pt', label: 'Português', en: 'Portuguese' },
  { id: 'es', label: 'Español', en: 'Spanish' },
  { id: 'id', label: 'Bahasa Indonesia', en: 'Indonesian' },
  { id: 'ms', label: 'Bahasa Melayu', en: 'Malay' },
  { id: 'tr', label: 'Türkçe', en: 'Turkish' },
  { id: 'nl', label: 'Nederlands', en: 'Dutch' },
  { id: 'fa', label: 'فارسی', en: 'Persian' },
  { id: 'ur', label: 'اردو', en: 'Urdu' },
  { id: 'ta', label: 'தமிழ்', en: 'Tamil' },
  { id: 'te', label: 'తెలుగు', en: 'Telugu' },
  { id: 'tl', label: 'Tagalog', en: 'Tagalog' },
  { id: 'ha', label: 'Hausa', en: 'Hausa' }
]);

export const languageIds: ReadonlySet<string> = new Set(languages.map((l) => l.id));

export const rtlLanguages: ReadonlySet<string> = new Set(['ar', 'fa', 'ur']);

// Browser codes that name one of our languages under another code.
export const languageAliases: Readonly<Record<string, string>> = Object.freeze({ fil: 'tl', in: 'id' });

// Languages whose text a person maintains; every other one shows the AI-translation note.
export const handMaintainedLanguages: ReadonlySet<string> = new Set(['en', 'ar']);

export function searchLanguages(query: string): LanguageRow[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...languages];
  return languages.filter((l) => l.label.toLowerCase().includes(q) || l.en.toLowerCase().includes(q) || l.id.includes(q));
}

// Browser detection: the first preferred language that is one of ours, by its
// whole code, its primary subtag or that subtag's alias.
export function detectLanguage(preferred: readonly (string | null | undefined)[]): string | null {
  for (const raw of preferred) {
    if (!raw) continue;
    const code = raw.toLowerCase();
    if (languageIds.has(code)) return code;
    const primary = code.split('-')[0];
    if (languageIds.has(primary)) return primary;
    const alias = languageAliases[primary];
    if (alias) return alias;
  }
  return null;
}
