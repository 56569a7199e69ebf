// Release notes in the languages other than English, 0.7.2 down to 0.5.1.
// A language or version missing here falls back to the English notes.
import type { NotesTable } from './releaseNotes';

export const translatedReleaseNotes: Readonly<Record<string, NotesTable>> = Object.freeze({
  de: {
    '0.7.2': [
      'Vorgeschlagene Regeln — Quarrin sieht sich an, wie du Dateien bereits ablegst, und schlägt passende fertige Regeln vor.',
      '„Skript ausführen“ kann seine Ausgabe erfassen — nutze Ausgabe und Exit-Code in den späteren Schritten der Regel.',
      '„Top-Regeln“ folgt Umbenennungen — eine umbenannte Regel behält ihren Platz und ihre Zahlen im Dashboard.'
    ],
    '0.7.1': [
      'Überschreiben löscht keine Datei mehr — die Datei, die im Weg war, landet im Papierkorb von Quarrin und lässt sich zurückholen.',
      'Reibungslosere Updates — die Engine wird angehalten und deine Daten werden gesichert, bevor ein Update installiert wird.',
      'Kopieren in die Zwischenablage funktioniert zuverlässig, auch für Bilder.',
      'Das Fenster lässt sich nicht mehr unter seine Mindestgröße verkleinern.',
      'Kleine Korrekturen überall.'
    ],
    '0.7.0': [
      'Ein neu gestalteter Regeleditor — vier Reiter: Wann, Wenn, Tun und Optionen.',
      'Bedingungen als Filter-Pillen — jede Bedingung liest und bearbeitest du als kurzen Satz.',
      'Aktionen Schritt für Schritt — sie laufen der Reihe nach, und jeder Schritt arbeitet mit der Datei, die der vorige hinterlassen hat.',
      'Bei Namenskonflikten für jede Aktion wählbar — umbenennen, überschreiben oder überspringen.',
      'Zeitpläne und Ruhezeiten — führe eine Regel alle paar Minuten oder Stunden aus und beschränke sie auf deine Zeiten.',
      'Teile eines Dateinamens erfassen — verwende per Muster gefundene Teile im Ziel.',
      'Den Pfad einer Datei in die Zwischenablage kopieren.',
      'Native Datei-Tags — Tags, die Dateimanager und Suche verstehen.',
      'Eine erweiterte, durchsuchbare Hilfe in der App.'
    ],
    '0.6.1': ['Native Datei-Tags — Quarrin schreibt jetzt Tags, die dein Dateimanager lesen kann.', 'Tags sind unter Windows vorerst pausiert.'],
    '0.6.0': [
      'Einfachere Regelgruppen — zieh eine Regel auf eine neue Gruppe, um eine anzulegen.',
      'Wusstest-du-schon-Tipps — ein kurzer Tipp bei jedem Start (in den Einstellungen abschaltbar).',
      'Klarere Rezepte in der Galerie.',
      'Ein Menü am Symbol in der macOS-Menüleiste.',
      'Versionshinweise in deiner Sprache.',
      'Eine aufgefrischte Seitenleiste und ein neues Dashboard.'
    ],
    '0.5.1': ['Tags überschreiben nicht mehr die Tags, die eine andere Regel gesetzt hat.']
  }
});
