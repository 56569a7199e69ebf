// The help view's topics, its reference tables and its search index. The
// index is built from the catalogue of the current language, so the search
// works in whatever language the page is shown in.
import {
  actionAvailable,
  actionChoices,
  actionLabelKey,
  clipboardContentKinds,
  conditionFields,
  systemTriggerKinds,
  textOperators,
  triggerKinds,
  type ActionChoice
} from '../helpers/vocab';
import { fileGroups, fileTypeGroups } from '../helpers/fileTypes';
import type { Platform } from '../helpers/platform';

export type HelpTopicId =
  | 'intro'
  | 'triggers'
  | 'conditions'
  | 'actions'
  | 'tokens'
  | 'behavior'
  | 'running'
  | 'activity'
  | 'trash'
  | 'dashboard'
  | 'starters'
  | 'notifications'
  | 'startup'
  | 'updates'
  | 'settings'
  | 'data'
  | 'shortcuts';

export interface HelpTopic {
  id: HelpTopicId;
  /** Keys under "help.<id>." whose texts the search reads. */
  keys: readonly string[];
}

/** Term/description pairs of the topics that are plain pairs, in order. */
export const helpPairs: Partial<Record<HelpTopicId, readonly [string, string][]>> = {
  behavior: [
    ['conflictTitle', 'conflict'],
    ['continueTitle', 'continue'],
    ['shadowTitle', 'shadow'],
    ['quietTitle', 'quiet'],
    ['groupsTitle', 'groups'],
    ['precedenceTitle', 'precedence']
  ],
  running: [
    ['previewTitle', 'preview'],
    ['runNowTitle', 'runNow'],
    ['pauseTitle', 'pause']
  ],
  activity: [
    ['logTitle', 'log'],
    ['searchTitle', 'search'],
    ['filtersTitle', 'filters'],
    ['sortTitle', 'sort'],
    ['groupingTitle', 'grouping'],
    ['undoRunTitle', 'undoRun'],
    ['undoTodayTitle', 'undoToday'],
    ['undoneTitle', 'undone'],
    ['revealTitle', 'reveal'],
    ['simulatedTitle', 'simulated']
  ],
  trash: [
    ['whatTitle', 'what'],
    ['restoreTitle', 'restore'],
    ['browseTitle', 'browse'],
    ['emptyTitle', 'empty'],
    ['limitsTitle', 'limits']
  ],
  dashboard: [
    ['undoTodayTitle', 'undoToday'],
    ['statsTitle', 'stats'],
    ['glanceTitle', 'glance'],
    ['monthlyTitle', 'monthly'],
    ['breakdownTitle', 'breakdown'],
    ['failuresTitle', 'failures'],
    ['trashTitle', 'trash'],
    ['exportTitle', 'export']
  ],
  starters: [
    ['dropdownTitle', 'dropdown'],
    ['galleryTitle', 'gallery']
  ],
  notifications: [['ruleNotifyTitle', 'ruleNotify']],
  startup: [
    ['engineVsAppTitle', 'engineVsApp'],
    ['engineAtLoginTitle', 'engineAtLogin'],
    ['appAtLoginTitle', 'appAtLogin'],
    ['trayTitle', 'tray'],
    ['autospawnTitle', 'autospawn'],
    ['singleTitle', 'single']
  ],
  updates: [
    ['checkTitle', 'check'],
    ['noticeTitle', 'notice'],
    ['signedTitle', 'signed'],
    ['backupTitle', 'backup'],
    ['whatsNewTitle', 'whatsNew']
  ],
  data: [
    ['localTitle', 'local'],
    ['replayTitle', 'replay'],
    ['aboutTitle', 'about']
  ]
};

/** The settings reference: the settings view's own titles beside help texts. */
export const helpSettingsRows: readonly [string, string][] = [
  ['settings.language', 'language'],
  ['settings.appearance', 'theme'],
  ['settings.zoom', 'zoom'],
  ['settings.ignored', 'ignored'],
  ['settings.trashTitle', 'trashLimits'],
  ['settings.startup', 'startup']
];

const pairKeys = (id: HelpTopicId) => (helpPairs[id] ?? []).flat();

export const helpTopics: readonly HelpTopic[] = [
  {
    id: 'intro',
    keys: [
      'blurb',
      'sentence',
      'background',
      'reversible',
      'local',
      'firstMatchWins',
      'editorTabs',
      'tabDots',
      'liveSummary',
      'exampleWhen',
      'exampleIf',
      'exampleDo'
    ]
  },
  { id: 'triggers', keys: ['blurb', 'schedule', 'watch', 'riskyWatch', 'captureNoFolder', 'eventsTitle', 'sysTitle', 'watchTitle'] },
  {
    id: 'conditions',
    keys: [
      'blurb',
      'incomplete',
      'caseSensitive',
      'imageOnly',
      'neverMatches',
      'captureTitle',
      'capture',
      'optional',
      'groupsBlurb',
      'groupsTitle',
      'nestedGroupsTitle',
      'nestedGroups',
      'unsupported'
    ]
  },
  {
    id: 'actions',
    keys: [
      'blurb',
      'editingTitle',
      'editing',
      'flowTitle',
      'flow',
      'conflictTitle',
      'conflict',
      'warningsTitle',
      'warnings',
      'companions',
      'companionsTitle',
      'scriptTitle',
      'script',
      'clipboardTitle'
    ]
  },
  { id: 'tokens', keys: ['blurb', 'literalBraces', 'musicNote', 'pickerTitle', 'picker'] },
  { id: 'behavior', keys: ['blurb', ...pairKeys('behavior')] },
  { id: 'running', keys: ['blurb', ...pairKeys('running')] },
  { id: 'activity', keys: ['blurb', ...pairKeys('activity')] },
  { id: 'trash', keys: ['blurb', ...pairKeys('trash')] },
  { id: 'dashboard', keys: ['blurb', ...pairKeys('dashboard')] },
  { id: 'starters', keys: ['blurb', 'dropdownTitle', 'dropdown', 'galleryTitle', 'gallery', 'difference'] },
  { id: 'notifications', keys: ['blurb', ...pairKeys('notifications')] },
  { id: 'startup', keys: ['blurb', ...pairKeys('startup')] },
  { id: 'updates', keys: ['blurb', ...pairKeys('updates')] },
  { id: 'settings', keys: ['blurb', ...helpSettingsRows.map(([, k]) => k)] },
  { id: 'data', keys: ['blurb', ...pairKeys('data')] },
  {
    id: 'shortcuts',
    keys: [
      'blurb',
      'editorTitle',
      'tabN',
      'tabNext',
      'tabPrev',
      'dropdowns',
      'globalTitle',
      'views',
      'zoomWheel',
      'zoomKeys',
      'escClose',
      'listTitle',
      'rowsUpDown',
      'rowSides',
      'enterOpen',
      'f2Rename',
      'handleMove'
    ]
  }
];

export interface HelpTokenRow {
  token: string;
  key: string;
  values?: Record<string, string>;
  example?: string;
}

export const helpTokenRows: readonly HelpTokenRow[] = [
  { token: '{name}', key: 'name', example: '{title}/{name}.{ext}' },
  { token: '{ext}', key: 'ext', example: '{name}.{ext}' },
  { token: '{path}', key: 'path' },
  { token: '{date}', key: 'date', example: '{date}' },
  { token: '{year}', key: 'year', example: 'Photos/{year}/{month}' },
  { token: '{month}', key: 'month' },
  { token: '{day}', key: 'day' },
  { token: '{time}', key: 'time' },
  { token: '{datetime}', key: 'datetime', example: 'shot-{datetime}.{ext}' },
  { token: '{artist}', key: 'artist', example: 'Music/{artist}/{album}/{title}.{ext}' },
  { token: '{album}', key: 'album' },
  { token: '{title}', key: 'title' },
  { token: '{seq}', key: 'seq', values: { padded: '{seq:N}' }, example: 'photo-{seq:3}.{ext} → photo-001.jpg' },
  { token: '{date:…}', key: 'dateFmt', example: '{date:%Y-%m} → 2024-06' },
  { token: '{ext_upper}', key: 'extUpper' },
  { token: '{name_slug}', key: 'nameSlug' },
  { token: '{first_letter}', key: 'firstLetter', example: 'Authors/{first_letter}/{name}' },
  { token: '{parent}', key: 'parent' },
  { token: '{size_kb}', key: 'sizeKb' },
  { token: '{size_mb}', key: 'sizeMb' },
  { token: '{size_human}', key: 'sizeHuman' },
  { token: '{camera}', key: 'camera' },
  { token: '{track}', key: 'track' },
  { token: '{genre}', key: 'genre' },
  { token: '{username}', key: 'username' },
  { token: '{hostname}', key: 'hostname' },
  { token: '{m.1}', key: 'capture', example: 'Invoices/{m.1}/inv-{m.2}.{ext}' },
  { token: '{clipboard_content}', key: 'clipboardContent' },
  { token: '{network_state}', key: 'networkState' }
];

/** The tokens the template language understands, without braces, for the "unknown tokens" line. */
export const knownTokenList = helpTokenRows.map((r) => r.token.slice(1, -1)).join(', ');

export interface ShortcutRow {
  /** The keys as shown; "Mod" stands for the platform's command key. */
  keys: string;
  key: string;
}
export const editorShortcuts: readonly ShortcutRow[] = [
  { keys: 'Mod + 1 – 4', key: 'tabN' },
  { keys: 'Ctrl + Tab', key: 'tabNext' },
  { keys: 'Ctrl + Shift + Tab', key: 'tabPrev' },
  { keys: 'Type in any dropdown', key: 'dropdowns' }
];
export const listShortcuts: readonly ShortcutRow[] = [
  { keys: '↑ / ↓ · Home / End', key: 'rowsUpDown' },
  { keys: '← / →', key: 'rowSides' },
  { keys: 'Enter', key: 'enterOpen' },
  { keys: 'F2', key: 'f2Rename' },
  { keys: '⠿ + ↑ / ↓', key: 'handleMove' }
];
export const globalShortcuts: readonly ShortcutRow[] = [
  { keys: 'Mod + 1 – 7', key: 'views' },
  { keys: 'Mod + scroll', key: 'zoomWheel' },
  { keys: 'Mod + + / − / 0', key: 'zoomKeys' },
  { keys: 'Esc', key: 'escClose' }
];

/** A shortcut's keys as the platform writes them: Ctrl, or ⌘ on macOS. */
export function shortcutKeys(keys: string, platform: Platform): string {
  return keys.replace(/\bMod\b/g, platform === 'macos' ? '⌘' : 'Ctrl');
}
const SHORTCUT_WORDS = 'Ctrl Cmd ⌘ Tab Shift Esc Enter F2 arrow arrows Home End 1 2 3 4 5 6 7 scroll wheel zoom keyboard dropdown search';

/** Description key of each condition field under "help.condDesc". */
export const conditionDescKey: Record<(typeof conditionFields)[number], string> = {
  FileType: 'fileType',
  Name: 'name',
  Contents: 'contents',
  Size: 'size',
  Dimensions: 'dimensions',
  Age: 'age',
  Date: 'date',
  Duplicate: 'duplicate',
  Gps: 'gps',
  InUse: 'inUse',
  Kind: 'kind'
};

/** Description key of each action under "help.actDesc". */
export const actionDescKey: Record<ActionChoice, string> = {
  Move: 'move',
  Copy: 'copy',
  Rename: 'rename',
  Link: 'link',
  Delete: 'delete',
  MakeDir: 'makeDir',
  RemoveEmptyDirs: 'removeEmptyDirs',
  Extract: 'extract',
  Convert: 'convert',
  CopyToClipboard: 'clipboard',
  RunScript: 'runScript',
  Tag: 'tag',
  Notify: 'notify'
};

export const shownActions = (platform: Platform): ActionChoice[] => actionChoices.filter((a) => actionAvailable(a, platform));

/** Looks a catalogue key up without values (texts with braces stay as written). */
export type Lookup = (key: string) => string;

function extraTexts(id: HelpTopicId, t: Lookup, platform: Platform): string[] {
  switch (id) {
    case 'triggers':
      return [
        ...triggerKinds.map((k) => t(`vocab.trigger.${k}`)),
        ...systemTriggerKinds.flatMap((k) => [t(`vocab.sys.${k}`), t(`vocab.sysTip.${k}`)])
      ];
    case 'conditions':
      return [
        ...conditionFields.map((f) => t(`vocab.cond.${f}`)),
        ...conditionFields.map((f) => t(`help.condDesc.${conditionDescKey[f]}`)),
        ...fileGroups.map((g) => `{${g}} ${t(`cond.group.${g}`)} ${fileTypeGroups[g].join(' ')}`),
        ...textOperators.map((o) => t(`vocab.textOp.${o}`))
      ];
    case 'actions':
      return [
        ...shownActions(platform).flatMap((a) => [t(actionLabelKey(a, platform)), t(`help.actDesc.${actionDescKey[a]}`)]),
        ...clipboardContentKinds.map((k) => `${k} ${t(`vocab.clip.${k}`)}`)
      ];
    case 'tokens':
      return [
        ...helpTokenRows.map((r) => t(`help.tokens.${r.key}`)),
        knownTokenList,
        ...helpTokenRows.map((r) => `${r.token} ${r.example ?? ''}`)
      ];
    case 'shortcuts':
      return [SHORTCUT_WORDS];
    default:
      return [];
  }
}

/** One lower-cased text per topic: heading, indexed texts and extra texts. */
export function buildHelpIndex(t: Lookup, platform: Platform): Map<HelpTopicId, string> {
  const index = new Map<HelpTopicId, string>();
  for (const topic of helpTopics) {
    const parts = [
      t(`help.${topic.id}.heading`),
      ...topic.keys.map((k) => t(`help.${topic.id}.${k}`)),
      ...extraTexts(topic.id, t, platform)
    ];
    index.set(topic.id, parts.join(' ').toLowerCase());
  }
  return index;
}

export function effectiveQuery(query: string): string {
  return query.trim().toLowerCase();
}

/** The topics to show for a query, in topic order. */
export function visibleTopics(index: Map<HelpTopicId, string>, query: string): HelpTopicId[] {
  const q = effectiveQuery(query);
  return helpTopics.filter((topic) => !q || (index.get(topic.id) ?? '').includes(q)).map((topic) => topic.id);
}
