import { describe, expect, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { MessageBook } from '../i18n/format';
import { buildHelpIndex, helpTokenRows, helpTopics, knownTokenList, shownActions, visibleTopics } from './topics';

const book = new MessageBook();
book.register('en', en as never);
const t = (key: string) => book.format('en', key);
const index = buildHelpIndex(t, 'linux');
const all = helpTopics.map((x) => x.id);

describe('help search', () => {
  it('shows all 17 topics for an empty or blank query', () => {
    expect(all).toHaveLength(17);
    expect(visibleTopics(index, '')).toEqual(all);
    expect(visibleTopics(index, '   ')).toEqual(all);
  });

  it('trims and lower-cases the query', () => {
    expect(visibleTopics(index, '  TOKENS ')).toEqual(visibleTopics(index, 'tokens'));
    expect(visibleTopics(index, 'TOKENS')).toContain('tokens');
  });

  it.each([
    ['crdownload', ['settings']],
    ['zzzz-nothing', []],
    // an extension of a file-type group is indexed under conditions
    ['dng', ['conditions']],
    ['photo-001.jpg', ['tokens']]
  ])('%s finds %j', (q, topics) => {
    expect(visibleTopics(index, q)).toEqual(topics);
  });

  it('finds the shortcuts by their fixed words and every topic that mentions Ctrl', () => {
    const found = visibleTopics(index, 'ctrl');
    expect(found).toContain('shortcuts');
    expect(found).toContain('intro');
    expect(found).toContain('settings');
  });

  it('does not index the example label', () => {
    const found = visibleTopics(index, 'for example');
    expect(found).not.toContain('intro');
    expect(found.length).toBeGreaterThan(0);
    for (const id of found) expect(index.get(id)).toContain('for example');
  });

  it('indexes token placeholders as written', () => {
    expect(visibleTopics(index, '{m.year}')).toEqual(['conditions']);
    expect(index.get('tokens')).toContain('{padded}');
  });
});

describe('help tables', () => {
  it('has 29 token rows and the known-token list in their order', () => {
    expect(helpTokenRows).toHaveLength(29);
    expect(knownTokenList).toBe(
      'name, ext, path, date, year, month, day, time, datetime, artist, album, title, seq, date:…, ext_upper, name_slug, first_letter, parent, size_kb, size_mb, size_human, camera, track, genre, username, hostname, m.1, clipboard_content, network_state'
    );
  });

  it('formats the seq description and the literal braces line', () => {
    expect(book.format('en', 'help.tokens.seq', { padded: '{seq:N}' })).toBe('An auto-incrementing number; pad it to a width with {seq:N}');
    expect(book.format('en', 'help.tokens.literalBraces', { open: '{{', close: '}}' })).toBe(
      'Need a literal brace in a name? Double it: {{ or }}.'
    );
  });

  it('shows all thirteen actions on Linux and leaves Tag out on Windows', () => {
    expect(shownActions('linux')).toHaveLength(13);
    expect(shownActions('windows')).not.toContain('Tag');
    expect(buildHelpIndex(t, 'windows').get('actions')).toContain(t('vocab.action.LinkWin').toLowerCase());
  });
});
