// The rule model as the editor sees it: default nodes and actions, the choice a
// `Place` action stands for, which file types a condition tree admits, and the
// small tests the editor, the condition builder and the checks share.
import type { ActionSpec, ClipboardContent, ConditionNode, Rule } from '../types/records';
import { bareExtension, groupOfToken, type FileGroup } from '../helpers/fileTypes';
import type { ActionChoice } from '../helpers/vocab';
import { actionChoices, actionAvailable } from '../helpers/vocab';
import type { Platform } from '../helpers/platform';
import { formatMessage } from '../i18n/index.svelte';

export type ConditionField =
  'FileType' | 'Name' | 'Contents' | 'Size' | 'Dimensions' | 'Age' | 'Date' | 'Duplicate' | 'Gps' | 'InUse' | 'Kind';

type Node = ConditionNode & Record<string, unknown>;

/** Node types the builder edits; anything else is kept as it came (Always, Not, catch-alls). */
export const editableLeafTypes = new Set(['FileType', 'Text', 'Size', 'Age', 'Date', 'Duplicate', 'Kind', 'Dimensions', 'Gps', 'InUse']);

export const isGroup = (n: ConditionNode | null | undefined): n is Extract<ConditionNode, { type: 'All' | 'Any' }> =>
  !!n && (n.type === 'All' || n.type === 'Any') && Array.isArray((n as { nodes?: unknown }).nodes);

/** Today's local date as "YYYY-MM-DD". */
export function todayText(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export function defaultCondition(field: ConditionField, now: Date = new Date()): ConditionNode {
  switch (field) {
    case 'FileType':
      return { type: 'FileType', any_of: ['pdf'], negate: false };
    case 'Name':
    case 'Contents':
      return { type: 'Text', target: field, op: 'Contains', value: '', case_sensitive: false, negate: false };
    case 'Size':
      return { type: 'Size', min_bytes: null, max_bytes: null };
    case 'Age':
      return { type: 'Age', op: 'OlderThan', seconds: 604800 };
    case 'Date':
      return { type: 'Date', op: 'On', date: todayText(now) };
    case 'Duplicate':
      return { type: 'Duplicate', folder: '' };
    case 'Kind':
      return { type: 'Kind', is_dir: true };
    case 'Dimensions':
      return { type: 'Dimensions', min_w: null, max_w: null, min_h: null, max_h: null };
    case 'Gps':
      return { type: 'Gps', present: true };
    case 'InUse':
      return { type: 'InUse', negate: false };
  }
}

export function conditionField(node: ConditionNode): ConditionField {
  if (node.type === 'Text') return node.target === 'Contents' ? 'Contents' : 'Name';
  switch (node.type) {
    case 'FileType':
    case 'Size':
    case 'Age':
    case 'Date':
    case 'Duplicate':
    case 'Kind':
    case 'Dimensions':
    case 'Gps':
    case 'InUse':
      return node.type;
    default:
      return 'FileType';
  }
}

/** The text operator choices: `op` and `negate` picked together; `key` names the label under `editorWords.textOp`. */
export const textOpChoices = [
  { key: 'is', op: 'Is', negate: false },
  { key: 'isNot', op: 'Is', negate: true },
  { key: 'contains', op: 'Contains', negate: false },
  { key: 'notContains', op: 'Contains', negate: true },
  { key: 'startsWith', op: 'StartsWith', negate: false },
  { key: 'notStartsWith', op: 'StartsWith', negate: true },
  { key: 'endsWith', op: 'EndsWith', negate: false },
  { key: 'notEndsWith', op: 'EndsWith', negate: true },
  { key: 'matches', op: 'Matches', negate: false },
  { key: 'notMatches', op: 'Matches', negate: true }
] as const;

// The condition builder's own extension table (it differs from the file-type
// groups of the type filter on purpose: it decides what an action can work on).
const typeTable: Record<FileGroup, string[]> = {
  images: ['jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif', 'tiff', 'tif', 'heic', 'heif', 'avif', 'ico', 'svg'],
  audio: ['mp3', 'flac', 'm4a', 'aac', 'wav', 'ogg', 'oga', 'opus', 'wma', 'aiff', 'aif', 'alac'],
  video: ['mp4', 'mov', 'mkv', 'avi', 'webm', 'wmv', 'flv', 'm4v', 'mpg', 'mpeg'],
  archives: ['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz', 'zst'],
  documents: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'rtf', 'odt', 'ods', 'odp', 'epub', 'txt', 'md', 'csv', 'log'],
  code: [
    'rs',
    'ts',
    'tsx',
    'js',
    'jsx',
    'mjs',
    'cjs',
    'py',
    'go',
    'java',
    'kt',
    'c',
    'h',
    'cc',
    'cpp',
    'cs',
    'rb',
    'php',
    'swift',
    'sh',
    'bash',
    'ps1',
    'sql',
    'html',
    'htm',
    'css',
    'scss',
    'vue',
    'svelte',
    'json',
    'yaml',
    'yml',
    'toml',
    'xml'
  ]
};
const typeOf = new Map<string, FileGroup>();
for (const [g, exts] of Object.entries(typeTable)) for (const e of exts) typeOf.set(e, g as FileGroup);

/** The groups the tree's positive type filters admit, or null when that cannot be told. */
export function ruleTypeGroups(tree: ConditionNode): Set<FileGroup> | null {
  const out = new Set<FileGroup>();
  let found = false;
  let undetermined = false;
  const walk = (n: ConditionNode) => {
    if (isGroup(n)) n.nodes.forEach(walk);
    else if (n.type === 'FileType' && !n.negate) {
      found = true;
      for (const entry of n.any_of ?? []) {
        const g = groupOfToken(entry);
        if (g) {
          out.add(g);
          continue;
        }
        const ext = bareExtension(entry);
        if (!ext) continue;
        const tg = typeOf.get(ext);
        if (tg) out.add(tg);
        else undetermined = true;
      }
    }
  };
  walk(tree);
  return !found || undetermined ? null : out;
}

export function conditionFitsRule(field: ConditionField, tree: ConditionNode): boolean {
  if (field !== 'Dimensions' && field !== 'Gps') return true;
  return ruleTypeGroups(tree)?.has('images') ?? false;
}

function neededGroups(choice: string, content?: ClipboardContent | string): FileGroup[] {
  if (choice === 'Convert') return ['images'];
  if (choice === 'Extract') return ['archives'];
  if (choice === 'CopyToClipboard' && content === 'Image') return ['images'];
  if (choice === 'CopyToClipboard' && content === 'Contents') return ['documents', 'code'];
  return [];
}

export function actionFitsRule(choice: string, content: ClipboardContent | string | undefined, tree: ConditionNode): boolean {
  const need = neededGroups(choice, content);
  if (!need.length) return true;
  const groups = ruleTypeGroups(tree);
  return groups === null || need.some((g) => groups.has(g));
}

export function clipboardFitsRule(content: ClipboardContent | string, tree: ConditionNode): boolean {
  const need = neededGroups('CopyToClipboard', content);
  if (!need.length) return true;
  const groups = ruleTypeGroups(tree);
  return groups !== null && need.some((g) => groups.has(g));
}

/** The choice an action stands for; a catch-all keeps its own type name. */
export function actionChoice(a: ActionSpec): ActionChoice | string {
  if (a.type === 'Place') {
    if (a.keep_original) return 'Copy';
    if (a.name != null && a.folder == null) return 'Rename';
    return 'Move';
  }
  return a.type;
}

export const isKnownChoice = (c: string): c is ActionChoice => (actionChoices as readonly string[]).includes(c);

export function defaultAction(choice: ActionChoice): ActionSpec {
  switch (choice) {
    case 'Move':
    case 'Copy':
      return { type: 'Place', folder: '', name: null, keep_original: choice === 'Copy', with_companions: [], conflict: 'rename' };
    case 'Rename':
      return { type: 'Place', folder: null, name: '{name}-{date}.{ext}', keep_original: false, with_companions: [], conflict: 'rename' };
    case 'Link':
      return { type: 'Link', folder: '', name: null, symbolic: false, conflict: 'rename' };
    case 'Delete':
      return { type: 'Delete' };
    case 'MakeDir':
      return { type: 'MakeDir', path: '' };
    case 'RemoveEmptyDirs':
      return { type: 'RemoveEmptyDirs', path: '' };
    case 'Extract':
      return { type: 'Extract', to: null };
    case 'Convert':
      return { type: 'Convert', to_format: 'jpg' };
    case 'CopyToClipboard':
      return { type: 'CopyToClipboard', content: 'Auto' };
    case 'RunScript':
      return { type: 'RunScript', program: '', args: [], capture_output: false };
    case 'Tag':
      return { type: 'Tag', tags: [] };
    case 'Notify':
      // In the user's language when the action is made; `{name}` stays a token for the engine.
      return { type: 'Notify', title: 'Quarrin', body: formatMessage('editorWords.notifyBody', { values: { name: '{name}' } }) };
  }
}

/** The choices the add-action menu and a choice select offer for this rule. */
export function offeredChoices(tree: ConditionNode, platform: Platform): ActionChoice[] {
  return actionChoices.filter((c) => actionFitsRule(c, undefined, tree) && actionAvailable(c, platform));
}

/** The test the checks and the rules list share. */
export function matchesEverything(n: ConditionNode | null | undefined): boolean {
  if (!n) return false;
  if (n.type === 'Always') return true;
  if (n.type === 'All' && Array.isArray(n.nodes)) return n.nodes.every(matchesEverything);
  if (n.type === 'Any' && Array.isArray(n.nodes)) return n.nodes.some(matchesEverything);
  return false;
}

/**
 * Merges same-polarity type filters and drops extra Kind children of one
 * group, as the builder does whenever a group's children change. Returns
 * whether it changed anything.
 */
export function cleanupGroup(group: { nodes: ConditionNode[] }): boolean {
  let changed = false;
  const types = group.nodes.filter((n) => n.type === 'FileType') as Extract<ConditionNode, { type: 'FileType' }>[];
  if (types.length > 1) {
    const polarity = types[0].negate;
    const same = types.filter((n) => n.negate === polarity);
    if (same.length >= 2) {
      const merged: string[] = [];
      for (const n of same) for (const e of n.any_of) if (!merged.includes(e)) merged.push(e);
      same[0].any_of = merged;
      const drop = new Set<ConditionNode>(same.slice(1));
      group.nodes = group.nodes.filter((n) => !drop.has(n));
      changed = true;
    }
  }
  const kinds = group.nodes.filter((n) => n.type === 'Kind');
  if (kinds.length > 1) {
    const drop = new Set<ConditionNode>(kinds.slice(1));
    group.nodes = group.nodes.filter((n) => !drop.has(n));
    changed = true;
  }
  return changed;
}

/** An All group whose direct children can never hold at once. */
export function neverMatches(group: ConditionNode): boolean {
  if (group.type !== 'All' || !Array.isArray(group.nodes)) return false;
  const kids = group.nodes;
  // A range whose least bound lies above its greatest (1000–2 px) admits nothing.
  const over = (lo: number | null, hi: number | null) => lo != null && hi != null && lo > hi;
  for (const n of kids) {
    if (n.type === 'Dimensions' && (over(n.min_w, n.max_w) || over(n.min_h, n.max_h))) return true;
    if (n.type === 'Size' && over(n.min_bytes, n.max_bytes)) return true;
  }
  const older = kids.find((n) => n.type === 'Age' && n.op === 'OlderThan') as { seconds: number } | undefined;
  const within = kids.find((n) => n.type === 'Age' && n.op === 'WithinLast') as { seconds: number } | undefined;
  if (older && within && older.seconds >= within.seconds) return true;
  const after = kids.find((n) => n.type === 'Date' && n.op === 'After') as { date: string } | undefined;
  const before = kids.find((n) => n.type === 'Date' && n.op === 'Before') as { date: string } | undefined;
  if (after && before && !(before.date > after.date)) return true;
  const on = kids.filter((n) => n.type === 'Date' && n.op === 'On') as { date: string }[];
  if (on.length >= 2 && on.some((n) => n.date !== on[0].date)) return true;
  return false;
}

/** A pill the user still has to fill in. */
export function incompleteCondition(n: ConditionNode): boolean {
  switch (n.type) {
    case 'Text':
      return !n.value.trim();
    case 'FileType':
      return n.any_of.length === 0;
    case 'Duplicate':
      return !n.folder.trim();
    case 'Size':
      return n.min_bytes == null && n.max_bytes == null;
    default:
      return false;
  }
}

/** Every leaf of the tree (through All, Any and Not), in tree order. */
export function leaves(tree: ConditionNode): ConditionNode[] {
  const out: ConditionNode[] = [];
  const walk = (n: ConditionNode | undefined) => {
    if (!n) return;
    if (isGroup(n)) n.nodes.forEach(walk);
    else if (n.type === 'Not') walk((n as { node?: ConditionNode }).node);
    else out.push(n);
  };
  walk(tree);
  return out;
}

/** Deep copy of plain JSON records. */
function clone<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

/**
 * The working copy as the editor opens it: one empty folder row at least, and
 * a root group. `wrappedRoot` tells whether the root was wrapped, so a root the
 * editor cannot edit (a catch-all from a newer version) can be sent back as it
 * came when the user left it alone.
 */
export function openWorkingCopy(rule: Rule): { copy: Rule; wrappedRoot: ConditionNode | null } {
  const copy = clone(rule);
  copy.watch = copy.watch ?? { folders: [], recursive: false };
  if (!Array.isArray(copy.watch.folders) || copy.watch.folders.length === 0) copy.watch.folders = [''];
  copy.triggers = copy.triggers ?? [];
  copy.system_triggers = copy.system_triggers ?? [];
  copy.actions = copy.actions ?? [];
  let wrappedRoot: ConditionNode | null = null;
  const root = copy.condition ?? ({ type: 'Always' } as ConditionNode);
  if (!isGroup(root)) {
    if (root.type === 'Always') copy.condition = { type: 'All', nodes: [] };
    else {
      wrappedRoot = clone(root);
      copy.condition = { type: 'All', nodes: [root] };
    }
  }
  return { copy, wrappedRoot };
}

/**
 * Undoes the opening wrap of a root that the editor cannot edit when the
 * wrapper still holds exactly that node, so such a rule goes back unchanged.
 */
export function restoreRoot(condition: ConditionNode, wrappedRoot: ConditionNode | null): ConditionNode {
  if (!wrappedRoot || editableLeafTypes.has(wrappedRoot.type) || isGroup(wrappedRoot)) return condition;
  if (condition.type === 'All' && condition.nodes.length === 1 && JSON.stringify(condition.nodes[0]) === JSON.stringify(wrappedRoot))
    return condition.nodes[0];
  return condition;
}

export type { Node };
