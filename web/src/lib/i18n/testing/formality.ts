// The imperative of "du" where a German text asks the user to do something:
// "Lege die Datei …" where the catalogue means "Legen Sie die Datei …".

// Informal imperatives that are not the formal verb less its "n": the
// irregular ones (Gib, Nimm, Sieh, Lies) and the usual verbs of a window.
const common = [
  'Gib',
  'Nimm',
  'Sieh',
  'Lies',
  'Iss',
  'Hilf',
  'Wirf',
  'Vergiss',
  'Lege',
  'Leg',
  'Füge',
  'Prüfe',
  'Prüf',
  'Wähle',
  'Wähl',
  'Öffne',
  'Klicke',
  'Klick',
  'Tippe',
  'Drücke',
  'Ziehe',
  'Zieh',
  'Stelle',
  'Setze',
  'Schau',
  'Schaue',
  'Mach',
  'Mache',
  'Versuche',
  'Starte',
  'Warte',
  'Benenne',
  'Entferne',
  'Speichere',
  'Verschiebe',
  'Schiebe',
  'Schieb',
  'Grenze',
  'Kopiere',
  'Lösche',
  'Ordne',
  'Sortiere',
  'Erstelle',
  'Aktiviere',
  'Deaktiviere',
  'Schalte',
  'Melde',
  'Achte',
  'Denk',
  'Denke',
  'Beachte',
  'Gehe',
  'Geh',
  'Komm',
  'Komme',
  'Tu',
  'Tue',
  'Erfülle',
  'Erfüll',
  'Nutze',
  'Versehe',
  'Versieh',
  'Benutze',
  'Wiederhole',
  'Ändere',
  'Finde',
  'Passe'
];

/** Informal stems that the formal "<verb>en Sie" / "<verb>n Sie" of the catalogue implies. */
function stemsOf(catalogue: readonly string[]): Set<string> {
  const out = new Set(common);
  for (const text of catalogue) {
    for (const m of text.matchAll(/(?<![\p{L}])(\p{Lu}\p{Ll}+e)n Sie\b/gu)) {
      // Legen Sie -> Lege; the short form (Leg) only from the list above, as
      // it is often a noun as well (Starten Sie -> Start).
      out.add(m[1]);
    }
  }
  return out;
}

// Where a sentence, a clause after a colon or dash, or a quotation begins.
const starts = /(?:^|[.!?:;]\s+|[—–]\s+|[„“"«(]\s*|\n\s*)(\p{L}+)(?=(\s+\p{L}+)?)/gu;
// A second request joined to the first: "… oder grenze jene Regel ein".
const joined = /(?<=\s(?:und|oder|dann|bitte)\s+)(\p{Ll}+)(?=(\s+\p{L}+)?)/gu;

/**
 * The words of `text` that begin a sentence (or a clause after a colon or a
 * dash, or a quotation) as an informal imperative: a stem of the fixed list or
 * one that the catalogue's formal "… Sie" forms give, not itself followed by "Sie".
 */
// A word as the stems are written: "TUE" (a keyword in capitals) and
// "verschiebe" (an example that starts in lower case) are "Tue", "Verschiebe".
const asStem = (word: string) => word[0].toUpperCase() + word.slice(1).toLowerCase();
// A keyword in capitals anywhere: "…, TUE eine Liste von Aktionen".
const capitals = /(?<![\p{L}])(\p{Lu}{2,})(?![\p{L}])(?=(\s+\p{L}+)?)/gu;

export function informalImperatives(text: string, catalogue: readonly string[]): string[] {
  const stems = stemsOf(catalogue);
  const found: string[] = [];
  for (const m of text.matchAll(starts)) {
    const word = m[1];
    const next = m[2]?.trim();
    if ((stems.has(word) || stems.has(asStem(word))) && next !== 'Sie' && next !== 'SIE') found.push(word);
  }
  for (const m of text.matchAll(capitals)) {
    const word = m[1];
    const next = m[2]?.trim();
    if (stems.has(asStem(word)) && next !== 'Sie' && next !== 'SIE' && !found.includes(word)) found.push(word);
  }
  for (const m of text.matchAll(joined)) {
    const word = m[1];
    const next = m[2]?.trim();
    if (stems.has(word[0].toUpperCase() + word.slice(1)) && next !== 'Sie') found.push(word);
  }
  return found;
}
