// What changed in each version, shown once after an update (and from About).
// The notes are data, one file per language in notes/. English covers every
// version; the translations start at 0.5.1, so older notes fall back to English.

export type NotesTable = Readonly<Record<string, readonly string[]>>;

const files = import.meta.glob<NotesTable>('./notes/*.json', { eager: true, import: 'default' });
const byLanguage: Record<string, NotesTable> = {};
for (const [file, table] of Object.entries(files)) byLanguage[file.replace(/^.*\/(.*)\.json$/, '$1')] = Object.freeze(table);

export const englishReleaseNotes: NotesTable = byLanguage.en;

/** Per language other than English, the same notes from 0.7.2 down to 0.5.1. */
export const releaseNotes: Readonly<Record<string, NotesTable>> = Object.freeze(
  Object.fromEntries(Object.entries(byLanguage).filter(([lang]) => lang !== 'en'))
);

export function hasReleaseNotes(version: string | null | undefined): boolean {
  if (!version) return false;
  return Object.prototype.hasOwnProperty.call(englishReleaseNotes, version);
}

export function releaseNotesFor(version: string | null | undefined, locale: string | null | undefined): readonly string[] | null {
  if (!version) return null;
  const lang = (locale || 'en').split('-')[0];
  const own = lang === 'en' ? undefined : releaseNotes[lang];
  if (own && Object.prototype.hasOwnProperty.call(own, version)) return own[version];
  if (hasReleaseNotes(version)) return englishReleaseNotes[version];
  return null;
}
