// Checks on a rule the editor holds: the problems that block saving, the
// check items of the checks panel, and the file-name test of a new name.
// Pure functions over the rule record; nothing here talks to the daemon.
import type { ActionSpec, ConditionNode, Rule } from '../types/records';
import { bareExtension, groupOfToken } from '../helpers/fileTypes';
import { hidingGlob } from '../helpers/globs';
import type { Platform } from '../helpers/platform';
import { actionChoice, actionFitsRule, conditionFitsRule, isGroup, leaves, matchesEverything, todayText } from './model';
import { captureTokens, knownTokens, scriptTokens, tokenNames } from './templates';
import { shellTokenWarning } from './shellTokens';

export type Tab = 'when' | 'if' | 'do' | 'options';
export const tabs: readonly Tab[] = ['when', 'if', 'do', 'options'];

export interface LintItem {
  id: string;
  level: 'error' | 'warn';
  values?: Record<string, string>;
}

/** The tab each check belongs to: where its mark shows and where a click on it leads. */
export const lintTab: Record<string, Tab> = {
  emptyPath: 'do',
  emptyProgram: 'do',
  kindFolderFileCond: 'if',
  contentsBinary: 'if',
  fileTypeContradiction: 'if',
  alwaysInAny: 'if',
  dupFolderIsWatch: 'if',
  emptyDupFolder: 'if',
  typeActionNoFilter: 'do',
  kindFolderTypeAction: 'do',
  clipImageNonImage: 'do',
  clipContentsBinary: 'do',
  imageCondNonImage: 'if',
  afterTerminal: 'do',
  doubleMove: 'do',
  copyThenRelocate: 'do',
  extractThenRelocate: 'do',
  deletedFileAction: 'when',
  modifiedRelocate: 'when',
  selfLoop: 'when',
  dupWatch: 'when',
  badToken: 'do',
  musicTokenNonAudio: 'do',
  renameNoExt: 'do',
  emptyActions: 'do',
  emptyTags: 'do',
  emptyTextCond: 'if',
  matchAllDestructive: 'do',
  continueRelocate: 'options',
  convertSameFormat: 'do',
  runScriptNoFilter: 'do',
  ageOlderThanZero: 'if',
  ageWithinZero: 'if',
  sizeMaxZero: 'if',
  dateAfterFuture: 'if',
  dateOnFuture: 'if',
  dateBeforeAncient: 'if',
  notifyOnly: 'do',
  tagThenDelete: 'do',
  ignoredFiles: 'if',
  tildeFolder: 'do',
  shellToken: 'do',
  shellTokenGuess: 'do',
  shellTokenHand: 'do',
  shellTokenUnjudged: 'do',
  takenEarlier: 'when'
};

const AUDIO = new Set(['mp3', 'flac', 'm4a', 'aac', 'wav', 'ogg', 'wma', 'aiff', 'alac']);
const BINARY = new Set([
  'zip',
  'rar',
  '7z',
  'gz',
  'tar',
  'exe',
  'dll',
  'bin',
  'pdf',
  'mp4',
  'mov',
  'mkv',
  'avi',
  'mp3',
  'flac',
  'wav',
  'ogg',
  'jpg',
  'jpeg',
  'png',
  'webp',
  'bmp',
  'gif',
  'tiff',
  'heic',
  'avif',
  'ico'
]);
const BINARY_GROUPS = new Set(['images', 'audio', 'video', 'archives']);

const normFolder = (f: string, home = '') =>
  expandHome(f, home)
    .trim()
    .replace(/[/\\]+$/, '')
    .replace(/\\/g, '/')
    .toLowerCase();
const blank = (s: string | null | undefined) => (s ?? '').trim() === '';

/** Type filters reached through All and Not only (an Any splits them into alternatives). */
function strictTypeFilters(n: ConditionNode, out: Extract<ConditionNode, { type: 'FileType' }>[] = []) {
  if (n.type === 'All' && Array.isArray(n.nodes)) n.nodes.forEach((c) => strictTypeFilters(c, out));
  else if (n.type === 'Not') {
    const inner = (n as { node?: ConditionNode }).node;
    if (inner) strictTypeFilters(inner, out);
  } else if (n.type === 'FileType') out.push(n);
  return out;
}

function anyHasAlways(n: ConditionNode): boolean {
  if (n.type === 'Any' && Array.isArray(n.nodes) && n.nodes.some((c) => c.type === 'Always')) return true;
  if (isGroup(n)) return n.nodes.some(anyHasAlways);
  if (n.type === 'Not') {
    const inner = (n as { node?: ConditionNode }).node;
    return !!inner && anyHasAlways(inner);
  }
  return false;
}

function templateTexts(actions: ActionSpec[]): string[] {
  const out: string[] = [];
  for (const a of actions) {
    switch (a.type) {
      case 'Place':
        if (a.folder) out.push(a.folder);
        if (a.name) out.push(a.name);
        break;
      case 'Extract':
        if (a.to != null) out.push(a.to);
        break;
      case 'MakeDir':
      case 'RemoveEmptyDirs':
        if (a.path) out.push(a.path);
        break;
      case 'Notify':
        out.push(a.title ?? '', a.body ?? '');
        break;
      case 'RunScript':
        out.push(...(a.args ?? []));
        break;
    }
  }
  return out;
}

export interface HiddenFiles {
  /** The kinds of file hidden, as the user would write them: ".tmp, .part". */
  kinds: string;
  /** The patterns that hide them: "*.tmp, *.part". */
  patterns: string;
}

/**
 * The files a rule names (by a File-type filter or a name ending) that the
 * ignore patterns hide from every rule, with the patterns that hide them;
 * null when none is hidden.
 */
export function hiddenByIgnore(rule: Rule, globs: readonly string[]): HiddenFiles | null {
  if (!Array.isArray(globs) || globs.length === 0) return null;
  const kinds: string[] = [];
  const patterns: string[] = [];
  const note = (kind: string, name: string) => {
    const glob = hidingGlob(name, globs);
    if (!glob || kinds.includes(kind)) return;
    kinds.push(kind);
    if (!patterns.includes(glob)) patterns.push(glob);
  };
  for (const n of leaves(rule.condition ?? ({ type: 'Always' } as ConditionNode))) {
    if (n.type === 'FileType' && !n.negate) {
      for (const entry of n.any_of ?? []) {
        const ext = bareExtension(entry);
        if (ext && !groupOfToken(entry)) note('.' + ext, 'file.' + ext);
      }
    } else if (n.type === 'Text' && n.target === 'Name' && n.op === 'EndsWith' && !n.negate && n.value.trim()) {
      note('*' + n.value, 'file' + n.value);
    }
  }
  return kinds.length ? { kinds: kinds.join(', '), patterns: patterns.join(', ') } : null;
}

/**
 * The check items of a rule. Folders are compared as the daemon stores them:
 * with `home` known, "~/Downloads" and the full path are one folder.
 */
export function lintRule(rule: Rule, today: string = todayText(), ignoreGlobs: readonly string[] = [], home = ''): LintItem[] {
  const items: LintItem[] = [];
  const add = (id: string, level: 'error' | 'warn' = 'warn', values?: Record<string, string>) =>
    items.push(values ? { id, level, values } : { id, level });
  const tree = rule.condition ?? ({ type: 'Always' } as ConditionNode);
  const actions = rule.actions ?? [];
  const choices = actions.map((a) => actionChoice(a));
  const leafs = leaves(tree);
  const positive = leafs.filter((n) => n.type === 'FileType' && !n.negate) as Extract<ConditionNode, { type: 'FileType' }>[];
  const entries = positive.flatMap((n) => n.any_of ?? []);
  const posExts: string[] = [];
  const posGroups: string[] = [];
  for (const e of entries) {
    if (!bareExtension(e)) continue;
    const g = groupOfToken(e);
    if (g) posGroups.push(g);
    else posExts.push(bareExtension(e));
  }
  const hasTypeFilter = positive.length > 0 && posExts.length + posGroups.length > 0;
  const audioLike = posExts.some((e) => AUDIO.has(e)) || posGroups.includes('audio');
  const allBinary = hasTypeFilter && posExts.every((e) => BINARY.has(e)) && posGroups.every((g) => BINARY_GROUPS.has(g));
  const folderCond = leafs.some((n) => n.type === 'Kind' && n.is_dir);
  const norm = (f: string) => normFolder(f, home);
  const watched = (rule.watch?.folders ?? []).map(norm).filter(Boolean);
  const relocates = (c: string) => c === 'Move' || c === 'Rename' || c === 'Delete';

  // Actions that fail on every run.
  for (const a of actions) {
    if ((a.type === 'MakeDir' || a.type === 'RemoveEmptyDirs') && blank(a.path)) add('emptyPath', 'error');
    if (a.type === 'RunScript' && blank(a.program)) add('emptyProgram', 'error');
  }

  if (
    folderCond &&
    leafs.some(
      (n) => n.type === 'FileType' || n.type === 'Size' || n.type === 'Duplicate' || (n.type === 'Text' && n.target === 'Contents')
    )
  )
    add('kindFolderFileCond');
  if (leafs.some((n) => n.type === 'Text' && n.target === 'Contents') && allBinary) add('contentsBinary');

  const strict = strictTypeFilters(tree);
  const strictPos = strict
    .filter((n) => !n.negate)
    .flatMap((n) => n.any_of.map(bareExtension))
    .filter(Boolean);
  const strictNeg = strict
    .filter((n) => n.negate)
    .flatMap((n) => n.any_of.map(bareExtension))
    .filter(Boolean);
  if (strictPos.length && strictNeg.length && strictPos.every((e) => strictNeg.includes(e))) add('fileTypeContradiction');
  if (anyHasAlways(tree)) add('alwaysInAny');

  for (const n of leafs) {
    if (n.type !== 'Duplicate') continue;
    if (blank(n.folder)) add('emptyDupFolder');
    else if (watched.includes(norm(n.folder))) add('dupFolderIsWatch');
  }

  const typeAction = choices.includes('Extract') || choices.includes('Convert');
  if (typeAction && positive.length === 0) add('typeActionNoFilter');
  if (folderCond && typeAction) add('kindFolderTypeAction');
  if (actions.some((a) => a.type === 'CopyToClipboard' && a.content === 'Image' && !actionFitsRule('CopyToClipboard', 'Image', tree)))
    add('clipImageNonImage');
  if (actions.some((a) => a.type === 'CopyToClipboard' && a.content === 'Contents' && !actionFitsRule('CopyToClipboard', 'Contents', tree)))
    add('clipContentsBinary');
  if (leafs.some((n) => n.type === 'Dimensions' || n.type === 'Gps') && !conditionFitsRule('Dimensions', tree)) add('imageCondNonImage');

  const firstDelete = choices.indexOf('Delete');
  if (firstDelete >= 0 && firstDelete !== choices.length - 1) add('afterTerminal');
  if (choices.some((c, i) => i > 0 && (c === 'Move' || c === 'Rename') && choices[i - 1] === c)) add('doubleMove');
  if (choices.some((c, i) => c === 'Copy' && i + 1 < choices.length && relocates(choices[i + 1]))) add('copyThenRelocate');
  const firstExtract = choices.indexOf('Extract');
  if (firstExtract >= 0 && choices.slice(firstExtract + 1).some(relocates)) add('extractThenRelocate');

  const needsFile = new Set(['Move', 'Copy', 'Rename', 'Delete', 'Convert', 'Extract', 'CopyToClipboard', 'Tag']);
  if (
    rule.triggers.length === 1 &&
    rule.triggers[0] === 'Deleted' &&
    rule.system_triggers.length === 0 &&
    rule.schedule_secs == null &&
    choices.some((c) => needsFile.has(c))
  )
    add('deletedFileAction');
  if (rule.triggers.includes('Modified') && choices.some(relocates)) add('modifiedRelocate');

  const dests: string[] = [];
  for (const a of actions) {
    if (a.type === 'Place' && a.folder) dests.push(a.folder);
    else if (a.type === 'MakeDir') dests.push(a.path);
    else if (a.type === 'Extract' && a.to != null) dests.push(a.to);
  }
  const recursive = !!rule.watch?.recursive;
  const below = (inner: string, outer: string) => inner.startsWith(outer + '/');
  const destNorm = dests.filter((d) => !blank(d)).map(norm);
  if (destNorm.some((d) => watched.some((w) => d === w || (recursive && below(d, w))))) add('selfLoop');
  if (watched.some((w, i) => watched.some((v, j) => j !== i && (w === v || (recursive && below(w, v)))))) add('dupWatch');

  const texts = templateTexts(actions);
  const ruleTokens = new Set([...captureTokens(tree), ...scriptTokens(actions)].map((t) => t.id.toLowerCase()));
  const seen = new Set<string>();
  for (const text of texts) {
    for (const name of tokenNames(text)) {
      if (seen.has(name)) continue;
      seen.add(name);
      const lower = name.toLowerCase();
      if (ruleTokens.has(lower) || knownTokens.has(lower.split(':')[0])) continue;
      add('badToken', 'warn', { token: name });
    }
  }
  if (texts.some((t) => /\{(artist|album|title)\}/i.test(t)) && hasTypeFilter && !audioLike) add('musicTokenNonAudio');
  for (const a of actions) {
    if (a.type !== 'Place' || !a.name) continue;
    if (!/\{ext\}/i.test(a.name) && !/\.[A-Za-z0-9]+$/.test(a.name.trim())) add('renameNoExt');
  }
  if (actions.length === 0) add('emptyActions');
  if (actions.some((a) => a.type === 'Tag' && !(a.tags ?? []).some((t) => !blank(t)))) add('emptyTags');
  if (leafs.some((n) => n.type === 'Text' && blank(n.value))) add('emptyTextCond');
  if (matchesEverything(tree) && choices.some(relocates)) add('matchAllDestructive');
  if (rule.continue_matching && choices.some(relocates)) add('continueRelocate');

  for (const a of actions) {
    if (a.type !== 'Convert') continue;
    const target = bareExtension(a.to_format ?? '');
    const same = (e: string) => (e === 'jpeg' ? 'jpg' : e);
    if (posExts.length > 0 && posExts.every((e) => same(e) === same(target))) add('convertSameFormat', 'warn', { fmt: target });
  }
  if (choices.includes('RunScript') && matchesEverything(tree)) add('runScriptNoFilter');

  for (const n of leafs) {
    if (n.type === 'Age' && n.op === 'OlderThan' && n.seconds === 0) add('ageOlderThanZero');
    else if (n.type === 'Age' && n.op === 'WithinLast' && n.seconds === 0) add('ageWithinZero');
    else if (n.type === 'Size' && n.max_bytes === 0) add('sizeMaxZero');
    else if (n.type === 'Date' && n.op === 'After' && n.date >= today) add('dateAfterFuture', 'warn', { date: n.date });
    else if (n.type === 'Date' && n.op === 'On' && n.date > today) add('dateOnFuture', 'warn', { date: n.date });
    else if (n.type === 'Date' && n.op === 'Before' && n.date <= '1990-01-01') add('dateBeforeAncient', 'warn', { date: n.date });
  }
  if (actions.length > 0 && choices.every((c) => c === 'Notify')) add('notifyOnly');
  const firstTag = choices.indexOf('Tag');
  if (firstTag >= 0 && firstDelete >= 0 && firstTag < firstDelete) add('tagThenDelete');
  const hidden = hiddenByIgnore(rule, ignoreGlobs);
  if (hidden) add('ignoredFiles', 'warn', { ...hidden });
  if (folderFields(rule).some(makesTildeFolder)) add('tildeFolder');
  const spaces = captureSpaces(tree);
  for (const a of actions) {
    let warning: ReturnType<typeof shellTokenWarning>;
    try {
      warning = shellTokenWarning(a, spaces);
    } catch {
      // A rule is anyone's text: where the reader cannot take a script in,
      // the editor still opens, and says the check could not be made.
      add('shellTokenUnjudged');
      continue;
    }
    if (warning) add(`shellToken${{ script: '', hand: 'Hand', guess: 'Guess' }[warning.kind]}`, 'warn', { token: `{${warning.token}}` });
  }
  return items;
}

/** The "capture as" names of a rule's pattern conditions. */
export function captureSpaces(tree: ConditionNode): string[] {
  return leaves(tree)
    .filter((n): n is Extract<ConditionNode, { type: 'Text' }> => n.type === 'Text' && n.op === 'Matches')
    .map((n) => (n.capture_as ?? '').trim())
    .filter(Boolean);
}

/** One folder field of a rule: its text, and how to replace it. */
export interface FolderSlot {
  value: string;
  set(text: string): void;
}

/**
 * The one list of a rule's folder fields, in rule order: watched folders,
 * duplicate folders of the condition tree, then the actions' folders (Move,
 * Copy and Link places, created and cleaned folders, Extract targets). The
 * daemon walks the same fields (`for_each_folder_field`).
 */
export function folderSlots(rule: Rule): FolderSlot[] {
  const out: FolderSlot[] = [];
  const folders = rule.watch?.folders ?? [];
  folders.forEach((f, i) => out.push({ value: f, set: (t) => (folders[i] = t) }));
  const walk = (n: ConditionNode | undefined) => {
    if (!n) return;
    if (n.type === 'Duplicate') out.push({ value: n.folder, set: (t) => (n.folder = t) });
    else if (isGroup(n)) n.nodes.forEach(walk);
    else if (n.type === 'Not') walk((n as { node?: ConditionNode }).node);
  };
  walk(rule.condition);
  for (const a of rule.actions ?? []) {
    if ((a.type === 'Place' || a.type === 'Link') && a.folder != null) out.push({ value: a.folder, set: (t) => (a.folder = t) });
    else if (a.type === 'MakeDir' || a.type === 'RemoveEmptyDirs') out.push({ value: a.path, set: (t) => (a.path = t) });
    else if (a.type === 'Extract' && a.to != null) out.push({ value: a.to, set: (t) => (a.to = t) });
  }
  return out.filter((slot) => typeof slot.value === 'string');
}

/** Every folder a rule names: watched folders, destinations, created and cleaned folders, duplicate folders. */
export function folderFields(rule: Rule): string[] {
  return folderSlots(rule).map((slot) => slot.value);
}

/**
 * Whether a folder text would make a folder named "~": only a leading "~" or
 * "~/" means the home folder, so a "~" further on is a folder of that name.
 */
export function makesTildeFolder(folder: string): boolean {
  return folder
    .trim()
    .split(/[/\\]/)
    .some((part, i) => i > 0 && part === '~');
}

// The blanks the daemon trims around a folder text: ASCII ones only, so both
// read a text the same way (web/tests/fixtures/home_folders.json).
const BLANKS = /^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g;

/**
 * A leading "~" or "~/" of a folder text as the home folder, blanks around
 * it dropped; "~user" and a "~" further on stay as written (the background
 * program reads stored rules the same way). Unchanged while the home folder
 * is not known.
 */
export function expandHome(folder: string, home: string): string {
  if (!home) return folder;
  const t = folder.replace(BLANKS, '');
  if (t === '~') return home;
  if (!t.startsWith('~/')) return folder;
  return home.replace(/\/+$/, '') + t.slice(1);
}

/** The rule with every folder field's leading "~" written out as the home folder (in place). */
export function expandHomeFolders(rule: Rule, home: string): Rule {
  if (!home) return rule;
  for (const slot of folderSlots(rule)) slot.set(expandHome(slot.value, home));
  return rule;
}

const RESERVED = new Set(['CON', 'PRN', 'AUX', 'NUL', ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`COM${n}`, `LPT${n}`])]);

/** Null when the new name is acceptable on the platform, else the (English) reason. */
export function validateFileName(name: string, platform: Platform): string | null {
  const bare = name.replace(/\{[^}]*\}/g, '');
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f]/.test(bare)) return 'Control characters are not allowed.';
  if (platform === 'windows') {
    if (/[<>:"/\\|?*]/.test(bare)) return 'Not allowed on Windows: < > : " / \\ | ? *';
    const stem = name.split('.')[0].trim().toUpperCase();
    if (RESERVED.has(stem)) return `"${stem}" is a reserved name on Windows.`;
    if (/[ .]$/.test(name)) return 'Windows names cannot end with a space or dot.';
    return null;
  }
  if (platform === 'macos') return /[/:]/.test(bare) ? 'Not allowed on macOS: / and :' : null;
  return bare.includes('/') ? 'A file name cannot contain "/".' : null;
}

/** What keeps a rule from being saved, the tab it is on and the field (`data-field`) to mend it in, when there is one. */
export type BlockingProblem = { key: string; tab: Tab; field?: string };

function emptyFileType(n: ConditionNode): boolean {
  if (n.type === 'FileType') return !(n.any_of ?? []).some((e) => !blank(e));
  if (isGroup(n)) return n.nodes.some(emptyFileType);
  if (n.type === 'Not') {
    const inner = (n as { node?: ConditionNode }).node;
    return !!inner && emptyFileType(inner);
  }
  return false;
}

/** The first problem that keeps the rule from being saved, or null. */
export function blockingProblem(rule: Rule, scheduleOn: boolean, platform: Platform): BlockingProblem | null {
  if (rule.triggers.length === 0 && rule.system_triggers.length === 0 && !scheduleOn) return { key: 'editor.errNoTrigger', tab: 'when' };
  // A rule that looks into folders without one is stored and never runs.
  if (needsFolder(rule, scheduleOn)) return { key: 'editor.errNoFolder', tab: 'when', field: 'watch-folder' };
  const named = rule.actions.filter((a) => a.type === 'Place' || a.type === 'Link') as { folder: string | null; name: string | null }[];
  if (named.some((a) => a.name != null && validateFileName(a.name, platform) !== null)) return { key: 'editor.errBadName', tab: 'do' };
  if (named.some((a) => a.folder != null && blank(a.folder))) return { key: 'editor.errEmptyDest', tab: 'do' };
  if (rule.condition && emptyFileType(rule.condition)) return { key: 'editor.errEmptyFileType', tab: 'if' };
  return null;
}

/** Whether the rule walks its watched folders (and so needs them). */
export function scansFolders(rule: Rule, scheduleOn: boolean): boolean {
  // Rules from the list may lack fields the daemon defaults.
  return (
    (rule.triggers ?? []).length > 0 ||
    scheduleOn ||
    (rule.system_triggers ?? []).some((s) => s === 'OnLogin' || s === 'OnAppLaunch' || s === 'OnNetworkChange' || s === 'OnClipboard')
  );
}

/** Whether the rule reacts to files in folders but names none to watch. */
export function needsFolder(rule: Rule, scheduleOn: boolean): boolean {
  return scansFolders(rule, scheduleOn) && !(rule.watch?.folders ?? []).some((f) => !blank(f));
}

const RISKY = [
  /^[a-z]:[/\\]?$/i,
  /^[/\\]$/,
  /^[a-z]:[/\\](windows|program files|program files \(x86\)|programdata)([/\\].*)?$/i,
  /^[/\\](usr|etc|var|bin|sbin|opt|system|library|applications)([/\\].*)?$/i,
  /^([a-z]:[/\\])?users[/\\]?$/i,
  /^[/\\](home|users)[/\\]?$/i,
  /^[a-z]:[/\\]users[/\\][^/\\]+[/\\]?$/i,
  /^[/\\]home[/\\][^/\\]+[/\\]?$/i
];

/** A watched folder so large that watching it with its subfolders is a bad idea. */
export function riskyWatchFolder(entry: string): boolean {
  const f = entry.trim().replace(/["']/g, '');
  return f !== '' && RISKY.some((re) => re.test(f));
}
