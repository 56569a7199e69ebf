// The gallery's ready-made rules, built in the page from the user's standard
// folders, and the gathering of those folders.
import type { ActionSpec, ConditionNode, Rule, TimeWindow } from '../types/records';
import type { Platform } from '../helpers/platform';
import { tagsSupported } from '../helpers/platform';

export type RecipeCategory = 'media' | 'documents' | 'cleanup' | 'capture' | 'backup';

export interface UserFolders {
  home: string;
  downloads: string;
  desktop: string;
  documents: string;
  pictures: string;
  music: string;
  videos: string;
}
export type PathJoin = (...parts: string[]) => string;

export interface Recipe {
  /** Also the key of the catalogue texts gallery.<id>.title and gallery.<id>.desc. */
  id: string;
  category: RecipeCategory;
  make: (folders: UserFolders, join: PathJoin, platform: Platform) => Promise<Rule>;
}

export const folderKeys = ['home', 'downloads', 'desktop', 'documents', 'pictures', 'music', 'videos'] as const;

export const englishFolders: Readonly<UserFolders> = Object.freeze({
  home: 'Home',
  downloads: 'Downloads',
  desktop: 'Desktop',
  documents: 'Documents',
  pictures: 'Pictures',
  music: 'Music',
  videos: 'Videos'
});

/** Joins the non-empty parts with "/" (the join used before any folder is known). */
export const slashJoin: PathJoin = (...parts) => parts.filter((p) => p !== '').join('/');

/**
 * A path join that does not double the separator after a folder that already
 * ends in one; a Windows folder (C:\Users\ann) is continued with backslashes.
 */
export const pathJoin: PathJoin = (...parts) => {
  const kept = parts.filter((p) => p !== '');
  if (!kept.length) return '';
  const sep = /^[A-Za-z]:\\|^\\\\/.test(kept[0]) ? '\\' : '/';
  return kept.reduce((out, p) => out.replace(/[\\/]+$/, '') + sep + p.replace(/^[\\/]+/, ''));
};

export function isAbsolutePath(p: unknown): p is string {
  return typeof p === 'string' && (p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\'));
}

// ---- gathering the folders ----

/**
 * Where the folders came from: the shell's path service ("system"), the home
 * folder with the English folder names ("home"), or nowhere ("none": the
 * English names alone, good for showing the cards but never for installing,
 * since the daemon would take them as folders relative to its own directory).
 */
export type FolderSource = 'system' | 'home' | 'none';

export interface GatheredFolders {
  folders: UserFolders;
  join: PathJoin;
  source: FolderSource;
}

export interface PathService {
  /** The seven standard folders at once; fails when any of them cannot be read. */
  userFolders: () => Promise<Record<(typeof folderKeys)[number], unknown>>;
  homeDir: () => Promise<unknown>;
}

export async function gatherFolders(service: PathService | null): Promise<GatheredFolders> {
  if (service) {
    try {
      const got = await service.userFolders();
      if (folderKeys.every((k) => isAbsolutePath(got[k]))) {
        return { folders: { ...(got as unknown as UserFolders) }, join: pathJoin, source: 'system' };
      }
    } catch {
      // fall back to the home folder below
    }
    try {
      const home = await service.homeDir();
      if (isAbsolutePath(home)) {
        const folders = { home } as UserFolders;
        for (const k of folderKeys) if (k !== 'home') folders[k] = pathJoin(home, englishFolders[k]);
        return { folders, join: pathJoin, source: 'home' };
      }
    } catch {
      // nothing left to ask
    }
  }
  return { folders: { ...englishFolders }, join: slashJoin, source: 'none' };
}

// ---- building blocks ----

// Rules that move files run when a file arrives, not when it changes: a change
// can fire while the file is still being written, or again after the move.
function base(folders: string[], recursive = false): Rule {
  return {
    id: '',
    name: '',
    enabled: true,
    group: null,
    watch: { folders, recursive },
    triggers: ['Created'],
    schedule_secs: null,
    schedule_at: null,
    system_triggers: [],
    active_window: null,
    condition: { type: 'All', nodes: [] },
    actions: [],
    continue_matching: false,
    shadow: false
  };
}

type PlaceOpts = { name?: string | null; companions?: string[]; conflict?: 'rename' | 'skip' | 'overwrite' };
const place = (keep: boolean, folder: string, o: PlaceOpts = {}): ActionSpec => ({
  type: 'Place',
  folder,
  name: o.name ?? null,
  keep_original: keep,
  with_companions: o.companions ?? [],
  conflict: o.conflict ?? 'rename'
});
const move = (folder: string, o?: PlaceOpts) => place(false, folder, o);
const copy = (folder: string, o?: PlaceOpts) => place(true, folder, o);
const fileType = (...any_of: string[]): ConditionNode => ({ type: 'FileType', any_of, negate: false });
const word = (value: string, negate = false): ConditionNode => ({
  type: 'Text',
  target: 'Name',
  op: 'Matches',
  value,
  case_sensitive: false,
  negate
});
const all = (...nodes: ConditionNode[]): ConditionNode => ({ type: 'All', nodes });
const any = (...nodes: ConditionNode[]): ConditionNode => ({ type: 'Any', nodes });
const minSize = (min_bytes: number): ConditionNode => ({ type: 'Size', min_bytes, max_bytes: null });
const olderThan = (seconds: number): ConditionNode => ({ type: 'Age', op: 'OlderThan', seconds });
const notDir: ConditionNode = { type: 'Kind', is_dir: false };
const tag = (...tags: string[]): ActionSpec => ({ type: 'Tag', tags });
const notify = (title: string, body: string): ActionSpec => ({ type: 'Notify', title, body });
const makeDir = (path: string): ActionSpec => ({ type: 'MakeDir', path });
const removeEmpty = (path: string): ActionSpec => ({ type: 'RemoveEmptyDirs', path });
const convert = (to_format: string): ActionSpec => ({ type: 'Convert', to_format });
const link = (folder: string, conflict: 'rename' | 'skip'): ActionSpec => ({ type: 'Link', folder, name: null, symbolic: true, conflict });
const clipPath: ActionSpec = { type: 'CopyToClipboard', content: 'Path' };
const everyDay = (start_min: number, end_min: number): TimeWindow => ({ start_min, end_min, days: [0, 1, 2, 3, 4, 5, 6] });

function rule(r: Rule, patch: Partial<Rule>): Rule {
  return { ...r, ...patch };
}

// ---- the twenty recipes ----

type Make = (f: UserFolders, join: PathJoin, platform: Platform) => Rule;
const recipe = (id: string, category: RecipeCategory, make: Make): Recipe => ({
  id,
  category,
  make: async (f, join, platform) => make(f, join, platform)
});

function installerTypes(platform: Platform): string[] {
  if (platform === 'macos') return ['dmg', 'pkg'];
  if (platform === 'linux') return ['deb', 'rpm', 'appimage'];
  return ['exe', 'msi'];
}

export const galleryRecipes: readonly Recipe[] = [
  recipe('screenshotsByDate', 'capture', (f, j) =>
    rule(base(['']), {
      triggers: [],
      system_triggers: ['OnScreenshot'],
      condition: fileType('{images}'),
      actions: [move(j(f.pictures, 'Screenshots', '{year}', '{month}'), { name: 'shot-{datetime}.{ext}' })]
    })
  ),
  recipe('downloadsInstallers', 'cleanup', (f, j, platform) =>
    rule(base([f.downloads]), {
      condition: fileType(...installerTypes(platform)),
      actions: [move(j(f.downloads, 'Installers'))]
    })
  ),
  recipe('downloadsImages', 'media', (f, j) =>
    rule(base([f.downloads]), {
      condition: fileType('{images}'),
      actions: [move(j(f.pictures, 'From Downloads', '{year}', '{month}'))]
    })
  ),
  recipe('downloadsDocuments', 'documents', (f, j) =>
    rule(base([f.downloads]), {
      condition: fileType('pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'csv', 'odt'),
      actions: [move(j(f.documents, 'From Downloads'))]
    })
  ),
  recipe('extractDownloadedZips', 'cleanup', (f) =>
    rule(base([f.downloads]), {
      condition: fileType('zip'),
      actions: [{ type: 'Extract', to: null }, removeEmpty(f.downloads)]
    })
  ),
  recipe('musicByArtist', 'media', (f, j) =>
    rule(base([f.downloads]), {
      condition: fileType('{audio}'),
      actions: [
        move(j(f.music, '{artist}', '{album}'), { name: '{title}.{ext}', companions: ['jpg', 'jpeg', 'png'], conflict: 'skip' }),
        tag('music')
      ],
      group: 'Media'
    })
  ),
  recipe('moviesWithSubtitles', 'media', (f, j) =>
    rule(base([f.downloads]), {
      condition: all(fileType('{video}'), minSize(209_715_200)),
      actions: [move(j(f.videos, '{year}'), { name: '{name}.{ext}', companions: ['srt', 'sub', 'ass', 'nfo', 'jpg'] })],
      group: 'Media'
    })
  ),
  recipe('heicToJpg', 'media', (f, j) =>
    rule(base([f.downloads]), {
      condition: fileType('heic', 'heif'),
      actions: [convert('jpg'), move(j(f.pictures, '{year}', '{month}')), notify('Photo converted', '{name} is now a JPG')]
    })
  ),
  recipe('driveBackupPhotos', 'backup', (f, j) =>
    rule(base([''], true), {
      triggers: [],
      system_triggers: ['OnDriveInsert'],
      condition: fileType('{images}', '{video}'),
      actions: [copy(j(f.pictures, 'Imported', '{year}-{month}-{day}')), tag('imported')],
      group: 'Backup'
    })
  ),
  recipe('nightlyDownloadsCleanup', 'cleanup', (f) =>
    rule(base([f.downloads]), {
      triggers: [],
      schedule_secs: 1800,
      active_window: everyDay(0, 360),
      condition: all(
        notDir,
        // Temporary files and unfinished downloads are hidden from every rule
        // by the built-in ignore patterns; the sweep takes what it can reach.
        fileType('log', 'bak'),
        olderThan(604_800),
        word('keep', true)
      ),
      actions: [{ type: 'Delete' }],
      group: 'Cleanup'
    })
  ),
  recipe('receiptsToTaxFolder', 'documents', (f, j) => {
    const t = j(f.documents, 'Taxes', '{year}');
    return rule(base([f.downloads]), {
      condition: all(fileType('pdf', '{images}'), any(word('receipt'), word('invoice'), word('statement'))),
      actions: [
        clipPath,
        makeDir(t),
        tag('finance', 'tax'),
        move(t, { name: '{date}-{name}.{ext}' }),
        notify('Receipt filed', 'Path copied — {name} saved to Taxes/{year}')
      ],
      group: 'Documents'
    });
  }),
  recipe('photoGeotagSort', 'media', (f, j) => {
    const g = j(f.pictures, 'Geotagged', '{year}', '{month}');
    return rule(base([f.downloads]), {
      condition: all(fileType('{images}'), { type: 'Gps', present: true }),
      actions: [
        makeDir(g),
        tag('geotagged'),
        move(g, { name: '{datetime}-{name}.{ext}' }),
        notify('Geotagged photo filed', '{name} → Geotagged/{year}'),
        removeEmpty(f.downloads)
      ],
      group: 'Media'
    });
  }),
  recipe('screenshotsToWebp', 'capture', (f, j) => {
    const c = j(f.pictures, 'Screenshots', 'Compressed', '{year}', '{month}');
    return rule(base([f.pictures]), {
      condition: all(fileType('png'), minSize(2_097_152)),
      actions: [
        makeDir(c),
        convert('webp'),
        tag('screenshot', 'compressed'),
        move(c, { name: 'shot-{datetime}.{ext}' }),
        notify('Screenshot compressed', '{name} is now a WEBP')
      ],
      group: 'Capture'
    });
  }),
  recipe('screenRecordingsArchive', 'capture', (f, j) => {
    const r = j(f.videos, 'Screen Recordings', '{year}', '{month}');
    return rule(base([f.desktop, f.videos]), {
      condition: all(fileType('{video}'), minSize(20_971_520), any(word('recording'), word('capture'), word('screen'))),
      actions: [
        makeDir(r),
        tag('screen-recording'),
        move(r, { name: '{date}-{name}.{ext}' }),
        notify('Recording archived', '{name} → Screen Recordings/{year}'),
        removeEmpty(f.desktop)
      ],
      group: 'Capture'
    });
  }),
  recipe('invoiceClipboardFile', 'documents', (f, j) => {
    const i = j(f.documents, 'Invoices', '{year}');
    return rule(base([f.downloads]), {
      condition: all(fileType('pdf'), word('invoice')),
      actions: [
        clipPath,
        makeDir(i),
        tag('invoice', 'finance'),
        move(i, { name: '{date}-{name}.{ext}' }),
        notify('Invoice ready', 'Path copied — {name} filed under Invoices/{year}')
      ],
      group: 'Documents'
    });
  }),
  recipe('archiveExtractAndTag', 'cleanup', (f, j) => {
    const e = j(f.downloads, 'Extracted', '{name}');
    return rule(base([f.downloads]), {
      condition: all(fileType('zip'), minSize(52_428_800), olderThan(259_200)),
      actions: [
        makeDir(e),
        { type: 'Extract', to: e },
        tag('unpacked'),
        notify('Archive unpacked', '{name} extracted into Extracted/{name}'),
        removeEmpty(f.downloads)
      ],
      group: 'Cleanup'
    });
  }),
  recipe('musicLibraryImport', 'media', (f, j) => {
    const m = j(f.music, '{artist}', '{album}');
    return rule(base([f.downloads]), {
      condition: all(fileType('{audio}'), minSize(1_048_576)),
      actions: [
        makeDir(m),
        move(m, { name: '{title}.{ext}', companions: ['jpg', 'jpeg', 'png'], conflict: 'skip' }),
        tag('music', 'library'),
        notify('Track added', '{title} → {artist}/{album}'),
        removeEmpty(f.downloads)
      ],
      group: 'Media'
    });
  }),
  recipe('weeklyDesktopSweep', 'cleanup', (f, j) => {
    const a = j(f.documents, 'Desktop Archive', '{year}-{month}');
    return rule(base([f.desktop]), {
      triggers: [],
      schedule_secs: 604_800,
      active_window: everyDay(120, 300),
      condition: all(notDir, olderThan(2_592_000), word('keep', true)),
      actions: [
        makeDir(a),
        tag('desktop-archive'),
        move(a),
        notify('Desktop tidied', '{name} archived to Desktop Archive/{year}-{month}'),
        removeEmpty(f.desktop)
      ],
      group: 'Cleanup'
    });
  }),
  recipe('driveMediaBackupLink', 'backup', (f, j) => {
    const d = j(f.pictures, 'Imported', '{year}-{month}-{day}');
    return rule(base([''], true), {
      triggers: [],
      system_triggers: ['OnDriveInsert'],
      condition: all(fileType('{images}', '{video}'), notDir),
      actions: [
        makeDir(d),
        copy(d, { conflict: 'skip' }),
        link(j(f.desktop, 'Latest Import'), 'skip'),
        tag('imported', 'backup'),
        notify('Media imported', '{name} copied to Imported/{year}-{month}-{day}')
      ],
      group: 'Backup'
    });
  }),
  recipe('heicArchivePipeline', 'media', (f, j) => {
    const b = j(f.pictures, 'Library', '{year}', '{month}');
    return rule(base([f.downloads]), {
      condition: fileType('heic', 'heif'),
      actions: [
        makeDir(b),
        convert('jpg'),
        move(b, { name: '{datetime}.{ext}' }),
        tag('photo', 'library'),
        link(j(f.pictures, 'Recent'), 'rename'),
        notify('Photo archived', '{name} converted and filed under Library/{year}')
      ],
      group: 'Media'
    });
  })
];

/** Builds a recipe's rule for the platform; where tags do not exist its Tag actions are dropped. */
export async function buildRecipeRule(
  recipe: Recipe,
  folders: UserFolders,
  join: PathJoin,
  platform: Platform
): Promise<{ rule: Rule; stripped: boolean }> {
  const rule = await recipe.make(folders, join, platform);
  if (tagsSupported(platform) || !rule.actions.some((a) => a.type === 'Tag')) return { rule, stripped: false };
  return { rule: { ...rule, actions: rule.actions.filter((a) => a.type !== 'Tag') }, stripped: true };
}

/** The card's "from → to" line: the first watched folder and the first destination folder, when both exist. */
export function routeOf(rule: Rule): { from: string; to: string } | null {
  const from = (rule.watch?.folders ?? []).find((f) => f.trim() !== '');
  const place = rule.actions.find((a) => a.type === 'Place' && !!a.folder) as { folder: string } | undefined;
  return from && place ? { from, to: place.folder } : null;
}
