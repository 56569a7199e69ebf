import { describe, expect, it } from 'vitest';
import type { ActionSpec, Rule } from '../types/records';
import {
  buildRecipeRule,
  englishFolders,
  galleryRecipes,
  gatherFolders,
  pathJoin,
  routeOf,
  slashJoin,
  type PathService,
  type UserFolders
} from './recipes';
import en from '../i18n/messages/en.json';
import { hiddenByIgnore } from '../editor/lint';

const folders: UserFolders = {
  home: '/home/ann',
  downloads: '/home/ann/Downloads',
  desktop: '/home/ann/Desktop',
  documents: '/home/ann/Documents',
  pictures: '/home/ann/Pictures',
  music: '/home/ann/Music',
  videos: '/home/ann/Videos'
};
const build = async (id: string, platform: 'linux' | 'windows' | 'macos' = 'linux') =>
  buildRecipeRule(
    galleryRecipes.find((r) => r.id === id)!,
    folders,
    pathJoin,
    platform
  );
const types = (a: ActionSpec[]) => a.map((x) => x.type);

describe('the twenty recipes', () => {
  it('are listed in order, each with catalogue texts and a category', () => {
    expect(galleryRecipes.map((r) => r.id)).toEqual([
      'screenshotsByDate',
      'downloadsInstallers',
      'downloadsImages',
      'downloadsDocuments',
      'extractDownloadedZips',
      'musicByArtist',
      'moviesWithSubtitles',
      'heicToJpg',
      'driveBackupPhotos',
      'nightlyDownloadsCleanup',
      'receiptsToTaxFolder',
      'photoGeotagSort',
      'screenshotsToWebp',
      'screenRecordingsArchive',
      'invoiceClipboardFile',
      'archiveExtractAndTag',
      'musicLibraryImport',
      'weeklyDesktopSweep',
      'driveMediaBackupLink',
      'heicArchivePipeline'
    ]);
    const g = (en as unknown as { gallery: Record<string, { title?: string; desc?: string } | string> }).gallery;
    for (const r of galleryRecipes) {
      expect(g[r.id]).toMatchObject({ title: expect.any(String), desc: expect.any(String) });
      expect((g.cat as unknown as Record<string, string>)[r.category]).toBeTruthy();
    }
  });

  it('start from the same new, enabled rule', async () => {
    for (const r of galleryRecipes) {
      const { rule } = await buildRecipeRule(r, folders, pathJoin, 'linux');
      expect(rule).toMatchObject({ id: '', enabled: true, schedule_at: null, continue_matching: false, shadow: false });
      expect(Object.keys(rule).sort()).toEqual(
        [
          'actions',
          'active_window',
          'condition',
          'continue_matching',
          'enabled',
          'group',
          'id',
          'name',
          'schedule_at',
          'schedule_secs',
          'shadow',
          'system_triggers',
          'triggers',
          'watch'
        ].sort()
      );
      // Every folder the daemon will use is absolute (or the empty row the user fills in).
      for (const f of rule.watch.folders) expect(f === '' || f.startsWith('/')).toBe(true);
    }
  });

  it.each<[string, Partial<Rule>, string[]]>([
    [
      'screenshotsByDate',
      {
        watch: { folders: [''], recursive: false },
        triggers: [],
        system_triggers: ['OnScreenshot'],
        group: null,
        condition: { type: 'FileType', any_of: ['{images}'], negate: false }
      },
      ['Place']
    ],
    [
      'downloadsInstallers',
      {
        watch: { folders: ['/home/ann/Downloads'], recursive: false },
        triggers: ['Created'],
        condition: { type: 'FileType', any_of: ['deb', 'rpm', 'appimage'], negate: false }
      },
      ['Place']
    ],
    ['downloadsDocuments', { triggers: ['Created'] }, ['Place']],
    ['extractDownloadedZips', {}, ['Extract', 'RemoveEmptyDirs']],
    ['musicByArtist', { group: 'Media', triggers: ['Created'] }, ['Place', 'Tag']],
    ['heicToJpg', { group: null }, ['Convert', 'Place', 'Notify']],
    [
      'driveBackupPhotos',
      { watch: { folders: [''], recursive: true }, triggers: [], system_triggers: ['OnDriveInsert'], group: 'Backup' },
      ['Place', 'Tag']
    ],
    [
      'nightlyDownloadsCleanup',
      { triggers: [], schedule_secs: 1800, active_window: { start_min: 0, end_min: 360, days: [0, 1, 2, 3, 4, 5, 6] }, group: 'Cleanup' },
      ['Delete']
    ],
    ['receiptsToTaxFolder', { group: 'Documents' }, ['CopyToClipboard', 'MakeDir', 'Tag', 'Place', 'Notify']],
    [
      'screenRecordingsArchive',
      { watch: { folders: ['/home/ann/Desktop', '/home/ann/Videos'], recursive: false }, group: 'Capture' },
      ['MakeDir', 'Tag', 'Place', 'Notify', 'RemoveEmptyDirs']
    ],
    [
      'weeklyDesktopSweep',
      { triggers: [], schedule_secs: 604800, active_window: { start_min: 120, end_min: 300, days: [0, 1, 2, 3, 4, 5, 6] } },
      ['MakeDir', 'Tag', 'Place', 'Notify', 'RemoveEmptyDirs']
    ],
    ['driveMediaBackupLink', { watch: { folders: [''], recursive: true }, group: 'Backup' }, ['MakeDir', 'Place', 'Link', 'Tag', 'Notify']],
    ['heicArchivePipeline', { group: 'Media' }, ['MakeDir', 'Convert', 'Place', 'Tag', 'Link', 'Notify']]
  ])('%s', async (id, fields, actionTypes) => {
    const { rule } = await build(id);
    expect(rule).toMatchObject(fields);
    expect(types(rule.actions)).toEqual(actionTypes);
  });

  it('fills destinations from the user folders with the exact names and options', async () => {
    const music = (await build('musicByArtist')).rule.actions[0];
    expect(music).toEqual({
      type: 'Place',
      folder: '/home/ann/Music/{artist}/{album}',
      name: '{title}.{ext}',
      keep_original: false,
      with_companions: ['jpg', 'jpeg', 'png'],
      conflict: 'skip'
    });
    const backup = (await build('driveMediaBackupLink')).rule.actions;
    expect(backup[0]).toEqual({ type: 'MakeDir', path: '/home/ann/Pictures/Imported/{year}-{month}-{day}' });
    expect(backup[1]).toMatchObject({ keep_original: true, conflict: 'skip', folder: '/home/ann/Pictures/Imported/{year}-{month}-{day}' });
    expect(backup[2]).toEqual({ type: 'Link', folder: '/home/ann/Desktop/Latest Import', name: null, symbolic: true, conflict: 'skip' });
    const archive = (await build('archiveExtractAndTag')).rule;
    expect(archive.actions[1]).toEqual({ type: 'Extract', to: '/home/ann/Downloads/Extracted/{name}' });
    expect(archive.condition).toEqual({
      type: 'All',
      nodes: [
        { type: 'FileType', any_of: ['zip'], negate: false },
        { type: 'Size', min_bytes: 52428800, max_bytes: null },
        { type: 'Age', op: 'OlderThan', seconds: 259200 }
      ]
    });
    const nightly = (await build('nightlyDownloadsCleanup')).rule.condition;
    // "keep" in any letter case saves a file.
    expect(nightly).toMatchObject({
      type: 'All',
      nodes: [
        { type: 'Kind', is_dir: false },
        {},
        { type: 'Age', seconds: 604800 },
        { type: 'Text', target: 'Name', op: 'Matches', value: 'keep', case_sensitive: false, negate: true }
      ]
    });
  });

  it('name no file the built-in ignore patterns hide, so each does what its card says', async () => {
    // The background program's built-in patterns: these files are never handed to any rule.
    const builtIn = ['*.crdownload', '*.fdmdownload', '*.part', '*.partial', '*.download', '*.tmp', '*.!ut', '.DS_Store', '~$*'];
    const hidden: string[] = [];
    for (const r of galleryRecipes) {
      const h = hiddenByIgnore((await build(r.id)).rule, builtIn);
      if (h) hidden.push(`${r.id}: ${h.kinds}`);
    }
    expect(hidden).toEqual([]);
    expect((await build('nightlyDownloadsCleanup')).rule.condition).toMatchObject({
      nodes: [{}, { type: 'FileType', any_of: ['log', 'bak'], negate: false }, {}, {}]
    });
  });

  it.each<['linux' | 'macos' | 'windows', string[]]>([
    ['linux', ['deb', 'rpm', 'appimage']],
    ['macos', ['dmg', 'pkg']],
    ['windows', ['exe', 'msi']]
  ])('installers on %s', async (platform, want) => {
    expect((await build('downloadsInstallers', platform)).rule.condition).toEqual({ type: 'FileType', any_of: want, negate: false });
  });

  it('drop every Tag action on Windows and report exactly those recipes', async () => {
    const stripped: string[] = [];
    for (const r of galleryRecipes) {
      const win = await buildRecipeRule(r, folders, pathJoin, 'windows');
      const lin = await buildRecipeRule(r, folders, pathJoin, 'linux');
      expect(types(win.rule.actions)).toEqual(types(lin.rule.actions).filter((t) => t !== 'Tag'));
      expect(win.stripped).toBe(lin.rule.actions.some((a) => a.type === 'Tag'));
      if (win.stripped) stripped.push(r.id);
      expect(lin.stripped).toBe(false);
    }
    expect(stripped).toHaveLength(12);
    expect(stripped).not.toContain('heicToJpg');
  });

  it.each<[string, { from: string; to: string } | null]>([
    ['downloadsImages', { from: '/home/ann/Downloads', to: '/home/ann/Pictures/From Downloads/{year}/{month}' }],
    ['screenshotsByDate', null],
    ['driveBackupPhotos', null],
    ['driveMediaBackupLink', null],
    ['extractDownloadedZips', null],
    ['nightlyDownloadsCleanup', null]
  ])('card route of %s', async (id, want) => expect(routeOf((await build(id)).rule)).toEqual(want));
});

describe('gathering the folders', () => {
  const service = (dirs: Partial<Record<keyof UserFolders, unknown>> | Error, home: unknown = '/home/ann'): PathService => ({
    userFolders: async () => {
      if (dirs instanceof Error) throw dirs;
      return { ...folders, ...dirs } as Record<keyof UserFolders, unknown>;
    },
    homeDir: async () => {
      if (home instanceof Error) throw home;
      return home;
    }
  });

  it.each<[string, PathService | null, string, Partial<UserFolders>]>([
    [
      'all seven from the shell',
      service({ pictures: '/data/Bilder' }),
      'system',
      { pictures: '/data/Bilder', downloads: '/home/ann/Downloads' }
    ],
    [
      'one folder missing: home + English names',
      service({ music: null }),
      'home',
      { home: '/home/ann', music: '/home/ann/Music', pictures: '/home/ann/Pictures' }
    ],
    ['one relative answer: home + English names', service({ videos: 'Videos' }), 'home', { videos: '/home/ann/Videos' }],
    [
      'the query fails: home + English names',
      service(new Error('Command not found'), '/home/ann/'),
      'home',
      { downloads: '/home/ann/Downloads' }
    ],
    ['home fails too: nothing to install into', service(new Error('x'), new Error('y')), 'none', englishFolders],
    ['home is empty: nothing to install into', service(new Error('x'), ''), 'none', englishFolders],
    ['outside the shell', null, 'none', englishFolders]
  ])('%s', async (_n, svc, source, want) => {
    const got = await gatherFolders(svc);
    expect(got.source).toBe(source);
    expect(got.folders).toMatchObject(want);
  });

  it('joins like a path join; the fallback joins with slashes', () => {
    expect(pathJoin('/home/ann/', 'Pictures', '', '{year}')).toBe('/home/ann/Pictures/{year}');
    expect(pathJoin('/', 'x')).toBe('/x');
    expect(pathJoin('C:\\Users\\ann\\', 'Music', '{artist}')).toBe('C:\\Users\\ann\\Music\\{artist}');
    expect(slashJoin('Pictures', '', 'Screenshots')).toBe('Pictures/Screenshots');
  });
});
