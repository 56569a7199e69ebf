import { describe, expect, it } from 'vitest';
import { isolatePaths } from './bidi';

const iso = (t: string) => `\u2066${t}\u2069`;

describe('paths in right-to-left text', () => {
  it.each<[string, string]>([
    ['أنماط مثل *.tmp أو *.crdownload أو ~$*.', `أنماط مثل ${iso('*.tmp')} أو ${iso('*.crdownload')} أو ${iso('~$*')}.`],
    ['مجلد الوجهة: /home/ann/Small', `مجلد الوجهة: ${iso('/home/ann/Small')}`],
    ['(.log، .bak)', `(${iso('.log')}، ${iso('.bak')})`],
    ['"Movie.mp4" و"Movie.srt"', `"${iso('Movie.mp4')}" و"${iso('Movie.srt')}"`],
    ['باسم {name}-final.{ext}', `باسم ${iso('{name}-final.{ext}')}`],
    ['~/Pictures/{year}/{month}', iso('~/Pictures/{year}/{month}')],
    ['.DS_Store', iso('.DS_Store')],
    ['تقرير.pdf', iso('تقرير.pdf')],
    // Words, figures and fractions stay as they are.
    ['عدد القواعد: 1.5 و 3/4 و/أو ملف', 'عدد القواعد: 1.5 و 3/4 و/أو ملف'],
    ['Done. e.g. it works', 'Done. e.g. it works']
  ])('%j', (text, want) => {
    expect(isolatePaths(text)).toBe(want);
  });
  it('leaves a path the page sets apart as an element of its own', () => {
    expect(isolatePaths('في \u0001~/الصور/{year}\u0001، ثم')).toBe('في \u0001~/الصور/{year}\u0001، ثم');
  });
  it('isolates once', () => {
    expect(isolatePaths(isolatePaths('/a/b'))).toBe(iso('/a/b'));
  });
});
