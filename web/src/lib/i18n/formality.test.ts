// German addresses the user one way throughout: the formal "Sie", never "du".
import { describe, expect, it } from 'vitest';
import de from './messages/de.json';
import { informalImperatives } from './testing/formality';

function* leaves(o: unknown, path = ''): Generator<[string, string]> {
  if (typeof o === 'string') yield [path, o];
  else if (o && typeof o === 'object') for (const [k, v] of Object.entries(o)) yield* leaves(v, path ? `${path}.${k}` : k);
}

const texts = [...leaves(de)];

describe('German', () => {
  it('never says "du"', () => {
    const informal = /\b(du|dich|dir|dein|deine|deinen|deinem|deiner|deines|Schreib|lass|übergib)\b/;
    const found = texts.filter(([, text]) => informal.test(text)).map(([key]) => key);
    expect(found).toEqual([]);
  });

  it('asks with "… Sie", never with the imperative of "du"', () => {
    const catalogue = texts.map(([, text]) => text);
    const found = texts.filter(([, text]) => informalImperatives(text, catalogue).length > 0).map(([key, text]) => `${key}: ${text}`);
    expect(found).toEqual([]);
  });
});

describe('informal imperatives', () => {
  // What the catalogue says formally elsewhere ("Prüfen Sie", "Legen Sie") makes
  // the informal stems known beside the fixed list.
  const catalogue = ['Prüfen Sie die Regel.', 'Legen Sie die Datei ab.', 'Benennen Sie sie um.'];
  it.each<[string, string[]]>([
    ['Lege die Datei wieder dorthin, wo die Regel sie abgelegt hat.', ['Lege']],
    ['Füge unter „Überwachte Ordner“ einen Ordner hinzu.', ['Füge']],
    ['Falls ja, würde sie ausgeführt: Prüfe, was das Programm macht.', ['Prüfe']],
    ['Keine sichere Form: Prüfe dieses Skript von Hand.', ['Prüfe']],
    ['Gib einen Namen ein. Öffne dann den Ordner!', ['Gib', 'Öffne']],
    ['Wähle einen Ordner — Klicke auf „Hinzufügen“.', ['Wähle', 'Klicke']],
    ['„Benenne sie um“', ['Benenne']],
    // The formal forms and the nouns, articles and adjectives a sentence starts with.
    ['Legen Sie die Datei wieder dorthin. Prüfen Sie, was das Programm macht.', []],
    ['Wählen Sie einen Ordner. Geben Sie einen Namen ein.', []],
    ['Die Datei wurde verschoben. Diese Regel läuft. Keine Datei wartet.', []],
    ['Große Dateien: Alle Regeln. Eine Regel. Seine Datei. Ihre Regel.', []],
    ['Die Regel hält an (Leg die Datei zurück).', ['Leg']],
    ['Schieb sie nach oben oder grenze jene Regel ein.', ['Schieb', 'grenze']],
    ['Start & der Hintergrunddienst', []],
    ['Schieben Sie sie nach oben oder grenzen Sie jene Regel ein, und prüfen Sie das.', []],
    ['Bitte prüfen Sie die Regel.', []],
    // A label of one word, a keyword in capitals, an example in lower case.
    ['Erfülle', ['Erfülle']],
    ['WANN etwas passiert, FALLS die Datei passt, TUE eine Liste von Aktionen mit ihr.', ['TUE']],
    ['verschiebe sie nach Dokumente.', ['verschiebe']],
    ['WANN etwas passiert, FALLS die Datei passt, DANN wird sie verschoben. PDF, GPS und EXIF.', []],
    ['Tun', []]
  ])('%j', (text, want) => {
    expect(informalImperatives(text, catalogue)).toEqual(want);
  });
});
