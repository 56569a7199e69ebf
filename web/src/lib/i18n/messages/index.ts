// Every catalogue is registered eagerly when the page loads. Translations sit
// beside the English source with exactly the same keys.
import en from './en.json';
import de from './de.json';
import fr from './fr.json';
import pl from './pl.json';
import sv from './sv.json';
import hu from './hu.json';
import ja from './ja.json';
import ko from './ko.json';
import ru from './ru.json';
import zh from './zh.json';
import ar from './ar.json';
import hi from './hi.json';
import bn from './bn.json';
import pt from './pt.json';
import es from './es.json';
import id from './id.json';
import ms from './ms.json';
import tr from './tr.json';
import nl from './nl.json';
import fa from './fa.json';
import ur from './ur.json';
import ta from './ta.json';
import te from './te.json';
import tl from './tl.json';
import ha from './ha.json';

export type Catalogue = { [name: string]: string | Catalogue };

export const catalogues: Record<string, Catalogue> = {
  en: en as Catalogue,
  de: de as Catalogue,
  fr: fr as Catalogue,
  pl: pl as Catalogue,
  sv: sv as Catalogue,
  hu: hu as Catalogue,
  ja: ja as Catalogue,
  ko: ko as Catalogue,
  ru: ru as Catalogue,
  zh: zh as Catalogue,
  ar: ar as Catalogue,
  hi: hi as Catalogue,
  bn: bn as Catalogue,
  pt: pt as Catalogue,
  es: es as Catalogue,
  id: id as Catalogue,
  ms: ms as Catalogue,
  tr: tr as Catalogue,
  nl: nl as Catalogue,
  fa: fa as Catalogue,
  ur: ur as Catalogue,
  ta: ta as Catalogue,
  te: te as Catalogue,
  tl: tl as Catalogue,
  ha: ha as Catalogue,
};
