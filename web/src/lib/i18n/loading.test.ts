// @vitest-environment happy-dom
// Catalogues arrive on demand: English is always there, the chosen language is
// fetched once, and the page switches only when its texts are in.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

type Cat = { [k: string]: string | Cat };
const pending = new Map<string, { resolve: (c: Cat) => void; reject: (e: unknown) => void }>();
const loads: string[] = [];
const loader = (lang: string) => () => {
  loads.push(lang);
  return new Promise<Cat>((resolve, reject) => pending.set(lang, { resolve, reject }));
};

vi.mock('./messages/index', async () => {
  const en = (await import('./messages/en.json')).default;
  return { english: en, catalogueLoaders: { de: loader('de'), fr: loader('fr'), pt: loader('pt'), ar: loader('ar') } };
});

const i18n = await import('./index.svelte');
const LabelHost = (await import('./testing/LabelHost.svelte')).default;

const arrive = async (lang: string, cat: Cat) => {
  pending.get(lang)!.resolve(cat);
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

beforeEach(() => {
  localStorage.clear();
});

describe('catalogue loading', () => {
  it('starts in English without fetching anything', () => {
    expect(i18n.initLanguage({ stored: null, preferred: ['en-US'] })).toBeUndefined();
    expect(loads).toEqual([]);
    expect(i18n.formatMessage('nav.rules')).toBe('Rules');
  });

  it('fetches the starting language first and switches only once it is in', async () => {
    const starting = i18n.initLanguage({ stored: 'de', preferred: ['en'] });
    expect(starting).toBeInstanceOf(Promise);
    expect(loads).toEqual(['de']);
    // Until it arrives the page keeps English, never keys.
    expect(i18n.formatMessage('nav.rules')).toBe('Rules');
    await arrive('de', { nav: { rules: 'Regeln' } });
    await starting;
    expect(i18n.currentLocale()).toBe('de');
    expect(i18n.formatMessage('nav.rules')).toBe('Regeln');
    // Keys the catalogue lacks still come from English.
    expect(i18n.formatMessage('nav.gallery')).toBe('Gallery');
  });

  it('loads a picked language once, shows its texts in the same update as the switch, and stores the choice at once', async () => {
    const target = document.createElement('div');
    const inst = mount(LabelHost, { target, props: { key: 'nav.rules' } });
    flushSync();
    const first = i18n.setLanguage('fr');
    const again = i18n.setLanguage('fr');
    expect(localStorage.getItem('locale')).toBe('fr');
    expect(loads.filter((l) => l === 'fr')).toEqual(['fr']);
    flushSync();
    expect(target.textContent).toBe('Regeln');
    expect(i18n.currentLocale()).toBe('de');
    await arrive('fr', { nav: { rules: 'Règles' } });
    await Promise.all([first, again]);
    flushSync();
    expect(target.textContent).toBe('Règles');
    expect(document.documentElement.lang).toBe('fr');
    // Back to a language already in: no fetch, the switch happens at once.
    const back = i18n.setLanguage('de');
    flushSync();
    expect(target.textContent).toBe('Regeln');
    await back;
    expect(loads.filter((l) => l === 'de' || l === 'fr')).toEqual(['de', 'fr']);
    unmount(inst);
  });

  it('applies only the newest choice when fetches finish out of order', async () => {
    const toAr = i18n.setLanguage('ar');
    const toDe = i18n.setLanguage('de');
    await toDe;
    expect(i18n.currentLocale()).toBe('de');
    await arrive('ar', { nav: { rules: 'القواعد' } });
    await toAr;
    expect(i18n.currentLocale()).toBe('de');
    expect(document.documentElement.dir).toBe('ltr');
  });

  it('fetches the shorter form for a regional tag', async () => {
    const p = i18n.setLanguage('pt-br');
    expect(loads).toContain('pt');
    await arrive('pt', { nav: { rules: 'Regras' } });
    await p;
    expect(i18n.formatMessage('nav.rules')).toBe('Regras');
  });

  it('switches with English texts when a catalogue cannot be fetched, and tries again on the next choice', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await i18n.setLanguage('de');
    const loadsBefore = loads.length;
    // 'ar' was fetched above; a fresh failure needs a language not yet in.
    pending.clear();
    const mock = (await import('./messages/index')).catalogueLoaders as Record<string, () => Promise<Cat>>;
    let failing = true;
    mock.sv = () => {
      loads.push('sv');
      return failing ? Promise.reject(new Error('gone')) : Promise.resolve({ nav: { rules: 'Regler' } });
    };
    await i18n.setLanguage('sv');
    expect(i18n.currentLocale()).toBe('sv');
    expect(i18n.formatMessage('nav.rules')).toBe('Rules');
    failing = false;
    await i18n.setLanguage('sv');
    expect(i18n.formatMessage('nav.rules')).toBe('Regler');
    expect(loads.length - loadsBefore).toBe(2);
    warn.mockRestore();
  });
});
