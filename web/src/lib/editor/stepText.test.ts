// The preview's steps in the user's language: the engine's English words only
// in English, the action's name and where the file goes in every other.
import { beforeAll, describe, expect, it } from 'vitest';
import { formatMessage, setLanguage } from '../i18n/index.svelte';
import type { PlanStep } from '../types/records';
import { stepView } from './stepText';

const step = (action: string, description: string, to: string | null, file = '/home/ann/Downloads/notes.txt'): PlanStep => ({
  file,
  action,
  description,
  from: file,
  to,
  skipped: false
});

describe('the preview in German', () => {
  beforeAll(() => setLanguage('de'));

  it.each([
    [step('Delete', 'move to trash (reversible)', '/home/ann/.local/share/quarrin/trash/1/notes.txt'), 'In den Papierkorb', ''],
    [
      step('Move', 'move → /home/ann/Dokumente/notes.txt', '/home/ann/Dokumente/notes.txt'),
      'Verschieben nach',
      '→ /home/ann/Dokumente/notes.txt'
    ],
    [step('Tag', 'tag [Arbeit, 2026]', '/home/ann/Downloads/notes.txt'), 'Schlagwörter hinzufügen', '[Arbeit, 2026]'],
    [step('Notify', 'notify: Neue Rechnung', '/home/ann/Downloads/notes.txt'), 'Benachrichtigen', 'Neue Rechnung']
  ])('%j', (s, chip, text) => {
    const view = stepView(s, 'de');
    // A line that names only where the file goes carries that path for the path display.
    expect(view).toEqual(text.startsWith('→ ') ? { chip, text, to: s.to } : { chip, text });
    expect(`${view.chip} ${view.text}`).not.toMatch(/move|trash|reversible|notify|tag /i);
  });

  it('counts one file in the singular', () => {
    expect(formatMessage('rules.previewCount', { values: { count: 1 } })).toBe('Vorschau: 1 Datei würde verarbeitet');
    expect(formatMessage('rules.previewCount', { values: { count: 3 } })).toBe('Vorschau: 3 Dateien würden verarbeitet');
  });

  it('keeps the engine’s words in English', () => {
    expect(stepView(step('Delete', 'Delete move to trash (reversible)', null), 'en')).toEqual({
      chip: 'Delete',
      text: 'move to trash (reversible)'
    });
  });
});
