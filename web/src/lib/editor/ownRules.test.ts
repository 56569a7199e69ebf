// What the product makes itself — the gallery's recipes, the starter
// templates and the rules the background program suggests — passes the
// editor's own checks: opening one never greets the user with a warning
// against the way it was built.
import { describe, expect, it } from 'vitest';
import type { Rule } from '../types/records';
import { buildRecipeRule, galleryRecipes, pathJoin, type UserFolders } from '../gallery/recipes';
import { starterTemplates } from '../rules/templates';
import { lintRule } from './lint';

const folders: UserFolders = {
  home: '/home/ann',
  downloads: '/home/ann/Downloads',
  desktop: '/home/ann/Desktop',
  documents: '/home/ann/Documents',
  pictures: '/home/ann/Pictures',
  music: '/home/ann/Music',
  videos: '/home/ann/Videos'
};
// The background program's built-in ignore patterns.
const defaultGlobs = ['*.crdownload', '*.fdmdownload', '*.part', '*.partial', '*.download', '*.tmp', '*.!ut', '.DS_Store', '~$*'];
const ids = (rule: Rule) => lintRule(rule, '2026-12-14', defaultGlobs).map((i) => i.id);

describe('rules the product makes pass its own checks', () => {
  it.each(galleryRecipes.map((r) => [r.id, r] as const))('recipe %s', async (_id, recipe) => {
    for (const platform of ['linux', 'windows', 'macos'] as const) {
      const { rule } = await buildRecipeRule(recipe, folders, pathJoin, platform);
      expect(ids(rule), platform).toEqual([]);
    }
  });

  it.each(starterTemplates.map((t) => [t.id, t] as const))('starter template %s', (_id, template) => {
    expect(ids(template.make('Mine'))).toEqual([]);
  });

  it('a suggested rule, as the background program builds it', () => {
    // The shape of the background program's suggestion: one name pattern with
    // its captures, the folder it was seen in, and where such files were filed.
    const suggested: Rule = {
      id: '',
      name: 'Sort Invoice files',
      enabled: true,
      group: null,
      watch: { folders: ['/home/ann/Downloads'], recursive: false },
      triggers: ['Created'],
      schedule_secs: null,
      schedule_at: null,
      system_triggers: [],
      active_window: null,
      condition: {
        type: 'Text',
        target: 'Name',
        op: 'Matches',
        value: '^Invoice_(\\d+)_(\\d+)\\.pdf$',
        case_sensitive: false,
        negate: false,
        capture_as: 'm'
      },
      actions: [
        { type: 'Place', folder: '/home/ann/Documents/Invoices', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
      ],
      continue_matching: false,
      shadow: false
    };
    expect(ids(suggested)).toEqual([]);
  });
});
