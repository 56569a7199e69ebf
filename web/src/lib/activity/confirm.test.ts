// The desktop's confirmations show their buttons in the page's language: the
// labels travel after the question, each behind a unit separator.
import { beforeAll, describe, expect, it } from 'vitest';
import { formatMessage, setLanguage } from '../i18n/index.svelte';
import { confirmMessage } from './undoToday';

describe('native confirmations in German', () => {
  beforeAll(() => setLanguage('de'));

  it('carry the page’s labels for their buttons', () => {
    const question = formatMessage('activity.emptyConfirm');
    const ok = formatMessage('dashboard.trashEmpty');
    const [text, yes, no, ...rest] = confirmMessage(question, ok, true).split('\u001f');
    expect([text, yes, no, rest]).toEqual([question, ok, 'Abbrechen', []]);
    expect(yes).not.toBe('OK');
  });

  it('ask in a plain browser with the question alone', () => {
    expect(confirmMessage('Frage?', 'Ja', false)).toBe('Frage?');
  });
});
