// The texts that send the user to "Restart engine" or to the engine's message
// name the place where the banner holding them stands: the foot of the
// window, over the view. Each language's words for that place, and never its
// words for the top, in both texts.
import { describe, expect, it } from 'vitest';
import { catalogueLoaders, english, type Catalogue } from './messages/index';

const place: Record<string, { foot: string; top: RegExp }> = {
  en: { foot: 'at the bottom of the window', top: /top of the window/ },
  ar: { foot: 'أسفل النافذة', top: /أعلى النافذة/ },
  bn: { foot: 'উইন্ডোর নিচে', top: /উইন্ডোর উপর/ },
  de: { foot: 'unten im Fenster', top: /oben im Fenster/ },
  es: { foot: 'la parte inferior de la ventana', top: /parte superior/ },
  fa: { foot: 'پایین پنجره', top: /بالای پنجره/ },
  fr: { foot: 'en bas de la fenêtre', top: /en haut de la fenêtre/ },
  ha: { foot: 'ƙasan taga', top: /saman taga/ },
  hi: { foot: 'विंडो के नीचे', top: /विंडो के ऊपर/ },
  hu: { foot: 'az ablak alján', top: /tetején/ },
  id: { foot: 'di bagian bawah jendela', top: /bagian atas/ },
  ja: { foot: 'ウィンドウ下部', top: /ウィンドウ上部/ },
  ko: { foot: '창 아래쪽', top: /창 위쪽/ },
  ms: { foot: 'di bahagian bawah tetingkap', top: /bahagian atas/ },
  nl: { foot: 'onder in het venster', top: /boven in het venster/ },
  pl: { foot: 'u dołu okna', top: /u góry okna/ },
  pt: { foot: 'na parte de baixo da janela', top: /topo da janela/ },
  ru: { foot: 'внизу окна', top: /вверху окна/ },
  sv: { foot: 'längst ner i fönstret', top: /högst upp/ },
  ta: { foot: 'சாளரத்தின் கீழே', top: /சாளரத்தின் மேலே/ },
  te: { foot: 'విండో దిగువ భాగంలో', top: /పైభాగ/ },
  tl: { foot: 'sa ibaba ng window', top: /sa itaas ng window/ },
  tr: { foot: 'altındaki', top: /üstündeki/ },
  ur: { foot: 'ونڈو کے نیچے', top: /ونڈو کے اوپر/ },
  zh: { foot: '窗口底部', top: /窗口顶部/ }
};

async function engineTexts(lang: string): Promise<Record<string, string>> {
  const cat: Catalogue = lang === 'en' ? english : await catalogueLoaders[lang]();
  return cat.engine as Record<string, string>;
}

describe('texts that point at the engine banner', () => {
  it('cover every language', () => {
    expect(Object.keys(place).sort()).toEqual(['en', ...Object.keys(catalogueLoaders)].sort());
  });

  it.each(Object.keys(place))('%s: name the foot of the window', async (lang) => {
    const engine = await engineTexts(lang);
    for (const key of ['unreachable', 'rulesUnavailableBody']) {
      expect(engine[key], key).toContain(place[lang].foot);
      expect(engine[key], key).not.toMatch(place[lang].top);
    }
  });
});
