// Every catalogue is registered eagerly when the page loads. Translations sit
// beside the English source with exactly the same keys.
import en from './en.json';
import ar from './ar.json';
import zh from './zh.json';
import ja from './ja.json';
import ko from './ko.json';
import hi from './hi.json';
import fa from './fa.json';
import ur from './ur.json';
import bn from './bn.json';
import ta from './ta.json';
import te from './te.json';
import tl from './tl.json';
import ha from './ha.json';

export type Catalogue = { [name: string]: string | Catalogue };

export const catalogues: Record<string, Catalogue> = {
  en: en as Catalogue,
  ar: ar as Catalogue,
  zh: zh as Catalogue,
  ja: ja as Catalogue,
  ko: ko as Catalogue,
  hi: hi as Catalogue,
  fa: fa as Catalogue,
  ur: ur as Catalogue,
  bn: bn as Catalogue,
  ta: ta as Catalogue,
  te: te as Catalogue,
  tl: tl as Catalogue,
  ha: ha as Catalogue,
};
