// What changed in each version, shown once after an update (and from About).
// English covers every version; the translations start at 0.5.1, so older
// notes fall back to English.
import { translatedReleaseNotes } from './releaseNotes.i18n';

export type NotesTable = Readonly<Record<string, readonly string[]>>;

export const englishReleaseNotes: NotesTable = Object.freeze({
  '0.7.2': [
    'Suggested rules — Quarrin looks at how you already file things and offers ready-made rules that match your habits.',
    'Run a script can capture its output — use what the script prints and its exit code in the rule’s later steps.',
    'Top rules follows renames — a renamed rule keeps its place and its numbers on the Dashboard.'
  ],
  '0.7.1': [
    'Overwriting a file no longer deletes it — the file that was in the way goes to Quarrin’s trash, so the change can be undone.',
    'Smoother updates — the engine is stopped and your data backed up before an update installs.',
    'Copying to the clipboard works reliably, also for images.',
    'The window can no longer be shrunk below its minimum size.',
    'Small fixes throughout.'
  ],
  '0.7.0': [
    'A revamped rule editor — four tabs: When, If, Do and Options.',
    'Conditions as inline filter pills — read and edit each condition as a short phrase.',
    'A step-by-step action pipeline — actions run in order, and each step works on the file the step before left.',
    'A name-clash choice on each action — rename, overwrite or skip when the destination already has the name.',
    'Schedules and quiet hours — run a rule every few minutes or hours, and keep it to the times you choose.',
    'Capturing parts of a file name — reuse pieces of a name matched by a pattern in the destination.',
    'Copy a file’s path to the clipboard.',
    'Native file tags — tags your file manager and search understand.',
    'An expanded in-app help, searchable as you type.'
  ],
  '0.6.1': [
    'Native file tags — Quarrin now writes tags your file manager can read.',
    'Tagging is paused on Windows for now.'
  ],
  '0.6.0': [
    'Simpler rule groups — drag a rule onto a new group to start one.',
    'Did-you-know tips — a short tip each time Quarrin opens (you can turn them off in Settings).',
    'Clearer gallery recipes.',
    'A menu on the macOS menu-bar icon.',
    'Release notes in your language.',
    'A refreshed sidebar and dashboard.'
  ],
  '0.5.1': ['Tagging no longer overwrites tags that another rule added.'],
  '0.5.0': [
    'Linux support.',
    'Run a rule once a day at a set time.',
    'A Browse button for the Run a script action.',
    'Ten new gallery recipes.',
    'Expanded in-app help.',
    'System notifications.'
  ],
  '0.4.1': [
    'A redesigned title bar.',
    'Installed gallery rules are marked in the Gallery.',
    'Quarrin asks before deleting a rule.',
    'A Skip button on every step of the welcome tour.'
  ]
});

/** Per language other than English, the same notes from 0.7.2 down to 0.5.1. */
export const releaseNotes: Readonly<Record<string, NotesTable>> = translatedReleaseNotes;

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
