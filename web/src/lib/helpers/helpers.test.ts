import { describe, expect, it } from 'vitest';
import { platformOf } from './platform';
import { bareExtension, groupOfToken, isGroupToken, normalizeExtension, extensionGroup } from './fileTypes';
import { baseName, displayPath, ellipsizePath, pathPieces, shortenHome } from './paths';
import { actionLabelKey, actionAvailable } from './vocab';
import { fuzzyFilter, fuzzyMatch, highlightMatch } from '../controls/fuzzy';
import { clampZoom, parseTheme, parseZoom } from '../shell/appearance.svelte';

describe('platform', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) machine', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['', 'linux']
  ])('%s is %s', (ua, want) => expect(platformOf(ua)).toBe(want));
});

describe('file types', () => {
  it('reads group tokens', () => {
    expect(groupOfToken('{Pictures}')).toBeNull();
    expect(groupOfToken(' {photos} ')).toBe('images');
    expect(isGroupToken('{foo}')).toBe(true);
    expect(groupOfToken('{foo}')).toBeNull();
    expect(extensionGroup.get('tgz')).toBe('archives');
  });
  it.each([
    ['.JPG', 'jpg'],
    [' {Video} ', '{video}'],
    ['tar..gz', 'tar.gz'],
    ['*.m4a!', 'm4a'],
    ['...', '']
  ])('normalizeExtension(%j) is %j', (inp, want) => expect(normalizeExtension(inp)).toBe(want));
  it('bareExtension drops leading dots only', () => expect(bareExtension('..PNG')).toBe('png'));
  it('labels and offers actions by platform', () => {
    expect(actionLabelKey('Link', 'windows')).toBe('vocab.action.LinkWin');
    expect(actionLabelKey('Link', 'linux')).toBe('vocab.action.Link');
    expect(actionAvailable('Tag', 'windows')).toBe(false);
    expect(actionAvailable('Tag', 'linux')).toBe(true);
  });
});

describe('paths', () => {
  it.each([
    ['/home/ann/Downloads/x.pdf', '~/Downloads/x.pdf'],
    ['/home/ann', '~'],
    ['/home/anna/x', '/home/anna/x']
  ])('on Linux %s shows as %s', (p, want) => expect(shortenHome(p, '/home/ann/', 'linux')).toBe(want));
  it('handles Windows homes and verbatim prefixes', () => {
    expect(displayPath('C:/Users/ann/Documents', { os: 'windows', home: 'C:\\Users\\ann' })).toBe('~\\Documents');
    expect(displayPath('\\\\?\\D:\\data', { os: 'windows' })).toBe('D:\\data');
  });
  it('shortens long paths in the middle', () => {
    expect(ellipsizePath('/home/ann/projects/very/deep/tree/file.txt', 24, 'linux')).toBe('/home/ann/…/file.txt');
    const name = 'a'.repeat(30) + 'b'.repeat(30);
    const cut = ellipsizePath(name, 40, 'linux');
    expect(cut).toBe(name.slice(0, 14) + '…' + name.slice(-25));
    expect(Array.from(cut)).toHaveLength(40);
  });
  it('takes base names', () => {
    expect(baseName('/')).toBe('');
    expect(baseName('C:\\')).toBe('C:');
    expect(baseName('/a/b.txt/')).toBe('b.txt');
    expect(displayPath('/home/ann/a/b.txt', { os: 'linux', home: '/home/ann', basename: true })).toBe('b.txt');
  });
});

describe('fuzzy', () => {
  it('matches in order and scores gaps', () => {
    expect(fuzzyMatch('rnm', 'rename')).toEqual({ positions: [0, 2, 4], score: 4 });
    expect(fuzzyMatch('rnm', 'rename'.replace('m', 'x'))).toBeNull();
    expect(fuzzyMatch('nr', 'rename')).toBeNull();
  });
  it('keeps order for blank queries and ties', () => {
    const items = ['b', 'a', 'c'];
    expect(fuzzyFilter(items, '   ', (x) => x)).toEqual(items);
    expect(fuzzyFilter(['xa', 'ya', 'a'], 'a', (x) => x)).toEqual(['a', 'xa', 'ya']);
    expect(highlightMatch('rn', 'rename')).toEqual([
      { text: 'r', hit: true },
      { text: 'e', hit: false },
      { text: 'n', hit: true },
      { text: 'ame', hit: false }
    ]);
  });
});

describe('appearance', () => {
  it('reads stored theme and zoom', () => {
    expect(parseTheme('purple')).toBe('dark');
    expect(parseTheme(null)).toBe('dark');
    expect(parseTheme('light')).toBe('light');
    for (const bad of ['abc', '0.5', '2', null]) expect(parseZoom(bad)).toBe(1);
    expect(parseZoom('1.234')).toBe(1.23);
  });
  it('clamps zoom steps', () => {
    let z = 1;
    for (let i = 0; i < 10; i++) z = clampZoom(z + 0.1);
    expect(z).toBe(1.6);
    expect(clampZoom(0.7 - 0.1)).toBe(0.7);
  });
});

describe('pathPieces', () => {
  it.each<[string, string[]]>([
    ['~/Documents/x.pdf', ['~/Documents/x.pdf']],
    ['~/مستندات/تقرير.pdf', ['~', '/', 'مستندات', '/', 'تقرير.pdf']],
    ['C:\\Users\\ann\\مستندات', ['C:', '\\', 'Users', '\\', 'ann', '\\', 'مستندات']],
    ['/תיקייה/', ['/', 'תיקייה', '/']]
  ])('%j', (text, pieces) => {
    expect(pathPieces(text)).toEqual(pieces);
  });
});
