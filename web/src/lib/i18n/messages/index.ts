// English, the source and the fallback of every lookup, is part of the page;
// each translation is its own chunk, fetched when its language is first wanted
// (at start for the chosen one, later when the user picks another). All
// catalogues have exactly the same keys.
import en from './en.json';

export type Catalogue = { [name: string]: string | Catalogue };

export const english = en as Catalogue;

const modules = import.meta.glob<Catalogue>(['./*.json', '!./en.json'], { import: 'default' });

/** Loads the catalogue of each translated language by its id. */
export const catalogueLoaders: Record<string, () => Promise<Catalogue>> = Object.fromEntries(
  Object.entries(modules).map(([file, load]) => [file.replace(/^\.\//, '').replace(/\.json$/, ''), load])
);
