// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { clearOnboarding, markOnboardingSeen, nextTipNumber, onboardingSeen, onboarding, setTipsEnabled } from './memory.svelte';
import { englishReleaseNotes, hasReleaseNotes, releaseNotes, releaseNotesFor } from './releaseNotes';

beforeEach(() => localStorage.clear());

describe('tips', () => {
  it.each([
    [null, 1, '1'],
    ['0', 1, '1'],
    ['19', 20, '20'],
    ['20', 1, '21'],
    ['-3', 18, '-2'],
    ['not a number', 1, '1']
  ])('counter %j shows tip %d and stores %s', (stored, tip, after) => {
    if (stored != null) localStorage.setItem('quarrin:tipIndex', stored);
    expect(nextTipNumber()).toBe(tip);
    expect(localStorage.getItem('quarrin:tipIndex')).toBe(after);
  });

  it('cycles 1 to 20 and round again', () => {
    const shown = Array.from({ length: 21 }, () => nextTipNumber());
    expect(shown.slice(0, 20)).toEqual(Array.from({ length: 20 }, (_, i) => i + 1));
    expect(shown[20]).toBe(1);
  });

  it('stores the tips switch as 1 or 0', () => {
    setTipsEnabled(false);
    expect(onboarding.tipsEnabled).toBe(false);
    expect(localStorage.getItem('quarrin:tipsEnabled')).toBe('0');
    setTipsEnabled(true);
    expect(localStorage.getItem('quarrin:tipsEnabled')).toBe('1');
  });
});

describe('onboarding marks', () => {
  it('marks, reads and clears only its own keys', () => {
    localStorage.setItem('quarrin:tipIndex', '4');
    expect(onboardingSeen('welcome:v1')).toBe(false);
    markOnboardingSeen('welcome:v1');
    markOnboardingSeen('other');
    expect(localStorage.getItem('quarrin:onboarding:welcome:v1')).toBe('1');
    expect(onboardingSeen('welcome:v1')).toBe(true);
    clearOnboarding();
    expect(onboardingSeen('welcome:v1')).toBe(false);
    expect(onboardingSeen('other')).toBe(false);
    expect(localStorage.getItem('quarrin:tipIndex')).toBe('4');
  });
});

describe('release notes', () => {
  it('has English notes for exactly the listed versions, none for 0.7.3', () => {
    expect(Object.keys(englishReleaseNotes)).toEqual(['0.7.2', '0.7.1', '0.7.0', '0.6.1', '0.6.0', '0.5.1', '0.5.0', '0.4.1']);
    expect(hasReleaseNotes('0.7.3')).toBe(false);
    expect(hasReleaseNotes(null)).toBe(false);
    expect(hasReleaseNotes('0.5.0')).toBe(true);
  });

  it('picks the language part of the locale and falls back to English', () => {
    expect(releaseNotesFor('0.7.2', 'de-AT')).toBe(releaseNotes.de['0.7.2']);
    expect(releaseNotesFor('0.5.0', 'de')).toBe(englishReleaseNotes['0.5.0']);
    expect(releaseNotesFor('0.7.2', null)).toBe(englishReleaseNotes['0.7.2']);
    expect(releaseNotesFor('0.7.2', 'xx')).toBe(englishReleaseNotes['0.7.2']);
    expect(releaseNotesFor('0.7.3', 'de')).toBeNull();
    expect(releaseNotesFor(null, 'en')).toBeNull();
  });

  it('translates every version from 0.7.2 to 0.5.1 into the 24 other languages, entry for entry', () => {
    expect(Object.keys(releaseNotes).sort()).toEqual([
      'ar',
      'bn',
      'de',
      'es',
      'fa',
      'fr',
      'ha',
      'hi',
      'hu',
      'id',
      'ja',
      'ko',
      'ms',
      'nl',
      'pl',
      'pt',
      'ru',
      'sv',
      'ta',
      'te',
      'tl',
      'tr',
      'ur',
      'zh'
    ]);
    for (const [lang, table] of Object.entries(releaseNotes)) {
      expect(Object.keys(table), lang).toEqual(['0.7.2', '0.7.1', '0.7.0', '0.6.1', '0.6.0', '0.5.1']);
      for (const [v, entries] of Object.entries(table)) expect(entries.length, `${lang} ${v}`).toBe(englishReleaseNotes[v].length);
    }
  });
});
