// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import LabelHost from './testing/LabelHost.svelte';
import { currentLocale, formatMessage, initLanguage, registerCatalogue, setLanguage } from './index.svelte';
import fa from './messages/fa.json';

describe('language store', () => {
  it('re-renders bound texts when the language changes, and stores the choice', async () => {
    initLanguage({ stored: null, preferred: ['en-GB'] });
    // A private-use tag: no shipped catalogue, so every other key falls back to English.
    registerCatalogue('qaa', { nav: { rules: 'Regeln' } });
    const target = document.createElement('div');
    const inst = mount(LabelHost, { target, props: { key: 'nav.rules' } });
    flushSync();
    expect(target.textContent).toBe('Rules');
    await setLanguage('qaa');
    flushSync();
    expect(target.textContent).toBe('Regeln');
    expect(currentLocale()).toBe('qaa');
    expect(localStorage.getItem('locale')).toBe('qaa');
    expect(document.documentElement.lang).toBe('qaa');
    expect(formatMessage('nav.gallery')).toBe('Gallery');
    await setLanguage('fa');
    flushSync();
    expect(document.documentElement.dir).toBe('rtl');
    expect(target.textContent).toBe(fa.nav.rules);
    unmount(inst);
  });

  it('starts in English when the stored value is no language tag', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    initLanguage({ stored: 'not a tag!', preferred: [] });
    expect(currentLocale()).toBe('en');
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});
