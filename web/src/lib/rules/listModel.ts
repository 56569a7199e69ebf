// What the rules list derives from the rule list it loaded: groups and
// sections, rules that can never run, the filters, and reordering moves.
import type { ConditionNode, Rule, TriggerKind } from '../types/records';
import { extensionGroup, fileTypeGroups, groupOfToken, normalizeExtension, bareExtension } from '../helpers/fileTypes';
import type { ActionChoice } from '../helpers/vocab';
import { expandHome, needsFolder } from '../editor/lint';

/** Key of the section of rules without a group; the leading blank keeps it apart from any group name. */
export const UNGROUPED = ' ungrouped';

/** A rule's group, with null, an absent key and the empty string all meaning "none". */
export function groupKey(rule: Rule): string {
  return rule.group ? rule.group : UNGROUPED;
}

export function groupNames(rules: readonly Rule[]): string[] {
  const out: string[] = [];
  for (const r of rules) if (r.group && !out.includes(r.group)) out.push(r.group);
  return out;
}

export interface SectionItem {
  rule: Rule;
  /** Position in the full list, so moves work on the whole order while filters hide rules. */
  index: number;
}
export interface Section {
  key: string;
  items: SectionItem[];
}

export function buildSections(rules: readonly Rule[], shown: (rule: Rule) => boolean): Section[] {
  const byKey = new Map<string, Section>();
  rules.forEach((rule, index) => {
    if (!shown(rule)) return;
    const key = groupKey(rule);
    let s = byKey.get(key);
    if (!s) byKey.set(key, (s = { key, items: [] }));
    s.items.push({ rule, index });
  });
  return [...byKey.values()];
}

export function matchesEverything(node: ConditionNode | null | undefined): boolean {
  if (!node) return false;
  switch (node.type) {
    case 'Always':
      return true;
    case 'All':
      return (node.nodes ?? []).every(matchesEverything);
    case 'Any':
      return (node.nodes ?? []).some(matchesEverything);
    default:
      return false;
  }
}

function sharesFolder(earlier: Rule, later: Rule): boolean {
  const theirs = later.watch?.folders ?? [];
  return (earlier.watch?.folders ?? []).some((f) => f.trim() !== '' && theirs.includes(f));
}

/** Rule id → name of the earlier rule that takes every file first and never lets it through. */
export function shadowedRules(rules: readonly Rule[]): Map<string, string> {
  const out = new Map<string, string>();
  rules.forEach((later, t) => {
    if (!later.enabled) return;
    for (let s = 0; s < t; s++) {
      const r = rules[s];
      if (r.enabled && !r.continue_matching && matchesEverything(r.condition) && sharesFolder(r, later)) {
        out.set(later.id, r.name);
        return;
      }
    }
  });
  return out;
}

// ---- an earlier rule that takes every file ----

// Folders compared as the daemon reads them: "~/Downloads", and "Downloads"
// with no leading "/", are the home folder's.
const folderKey = (f: string, home: string) => {
  const key = expandHome(f, home)
    .trim()
    .replace(/[/\\]+$/, '');
  if (key === '' || key.startsWith('/') || !home) return key;
  return home.replace(/\/+$/, '') + '/' + key.replace(/^(\.\/+)+/, '');
};

/** Whether `earlier` sees every file event that `later` watches for. */
function watchesAllOf(earlier: Rule, later: Rule, home: string): boolean {
  const mine = (later.watch?.folders ?? []).map((f) => folderKey(f, home)).filter(Boolean);
  const theirs = (earlier.watch?.folders ?? []).map((f) => folderKey(f, home)).filter(Boolean);
  if (mine.length === 0) return false;
  return mine.every((f) =>
    theirs.some(
      (t) => (t === f && (earlier.watch.recursive || !later.watch.recursive)) || (earlier.watch.recursive && f.startsWith(t + '/'))
    )
  );
}

/** The type entries a condition is limited to, when it is one positive File-type filter (else null). */
function onlyTypes(node: ConditionNode | null | undefined): string[] | null {
  if (!node) return null;
  if (node.type === 'FileType') return node.negate ? null : (node.any_of ?? []).map(bareExtension).filter(Boolean);
  if (node.type !== 'All') return null;
  const rest = (node.nodes ?? []).filter((n) => !matchesEverything(n));
  return rest.length === 1 ? onlyTypes(rest[0]) : null;
}

/** The type entries every file a condition matches must have (a positive File-type filter at its top), or null. */
function requiredTypes(node: ConditionNode | null | undefined): string[] | null {
  if (!node) return null;
  if (node.type === 'FileType') return node.negate ? null : (node.any_of ?? []).map(bareExtension).filter(Boolean);
  if (node.type !== 'All') return null;
  for (const n of node.nodes ?? []) {
    const t = requiredTypes(n);
    if (t) return t;
  }
  return null;
}

/** Whether every file of the types `mine` is among the types `theirs` (a group token covers its extensions). */
function typesCovered(mine: string[], theirs: string[]): boolean {
  const covers = (entry: string) => {
    if (theirs.includes(entry)) return true;
    const g = extensionGroup.get(entry);
    return g !== undefined && theirs.includes(`{${g}}`);
  };
  return mine.length > 0 && mine.every(covers);
}

/**
 * The name of an earlier enabled rule that certainly takes every file `rule`
 * would act on, so that it never runs on a file event; null when not certain.
 * Certain means: the earlier rule doesn't continue, has no hours, reacts to
 * every kind of event this one does, watches its folders (or above them,
 * with subfolders), and matches every file, or is limited to file types that
 * include all of this rule's required types.
 */
export function takenEarlierBy(rule: Rule, rules: readonly Rule[], home = ''): string | null {
  const at = rules.findIndex((r) => r.id !== '' && r.id === rule.id);
  const before = at >= 0 ? rules.slice(0, at) : rules;
  if (!rule.enabled || (rule.triggers ?? []).length === 0) return null;
  const mine = requiredTypes(rule.condition);
  for (const e of before) {
    if (!e.enabled || e.continue_matching || e.active_window) continue;
    if (!rule.triggers.every((t) => (e.triggers ?? []).includes(t))) continue;
    if (!watchesAllOf(e, rule, home)) continue;
    if (matchesEverything(e.condition)) return e.name;
    const theirs = onlyTypes(e.condition);
    if (theirs && mine && typesCovered(mine, theirs)) return e.name;
  }
  return null;
}

// ---- rules that can never run ----

/** Why a rule of the list never runs: it names no folder, or an earlier rule takes its files. */
export type NeverRun = { reason: 'noFolder' } | { reason: 'taken'; by: string };

/**
 * Rule id → why that rule never runs, for the list's marks: a rule that
 * reacts to files without a folder to watch, and an enabled rule whose files
 * an earlier rule takes first (the same test as the editor's check).
 */
export function neverRuns(rules: readonly Rule[], home = ''): Map<string, NeverRun> {
  const out = new Map<string, NeverRun>();
  const shadowed = shadowedRules(rules);
  for (const rule of rules) {
    const scheduled = rule.schedule_secs != null || rule.schedule_at != null;
    if (needsFolder(rule, scheduled)) {
      out.set(rule.id, { reason: 'noFolder' });
      continue;
    }
    const by = shadowed.get(rule.id) ?? takenEarlierBy(rule, rules, home);
    if (by !== null) out.set(rule.id, { reason: 'taken', by });
  }
  return out;
}

// ---- filters ----

export type StatusFilter = 'all' | 'enabled' | 'disabled';
export interface RuleFilters {
  search: string;
  types: string[];
  actions: ActionChoice[];
  triggers: TriggerKind[];
  status: StatusFilter;
}

export function emptyFilters(): RuleFilters {
  return { search: '', types: [], actions: [], triggers: [], status: 'all' };
}

export function activeFilterCount(f: RuleFilters): number {
  return (
    (f.search.trim() ? 1 : 0) +
    (f.types.length ? 1 : 0) +
    (f.actions.length ? 1 : 0) +
    (f.triggers.length ? 1 : 0) +
    (f.status !== 'all' ? 1 : 0)
  );
}

/** The file types a rule acts on: entries of every FileType node that is not negated. */
export function positiveFileTypes(rule: Rule): string[] {
  const out: string[] = [];
  const walk = (n: ConditionNode | null | undefined) => {
    if (!n) return;
    if (n.type === 'All' || n.type === 'Any') (n.nodes ?? []).forEach(walk);
    else if (n.type === 'Not') walk(n.node);
    else if (n.type === 'FileType' && !n.negate) for (const e of n.any_of ?? []) out.push(bareExtension(e));
  };
  walk(rule.condition);
  return out;
}

export function actionKinds(rule: Rule): string[] {
  return (rule.actions ?? []).map((a) => {
    if (a.type !== 'Place') return a.type;
    if (a.keep_original) return 'Copy';
    if (a.name != null && a.folder == null) return 'Rename';
    return 'Move';
  });
}

/**
 * The file types a type text stands for: a group (as a token or by one of its
 * names) is its token and every extension in it; an extension is itself only.
 * A search compares both sides this way, so "images" finds a png rule and
 * "jpg" a rule of the images group, but "pdf" never finds a rule that acts on
 * other documents only.
 */
export function expandFileType(text: string): string[] {
  const t = text.trim().toLowerCase();
  const group = groupOfToken(t) ?? groupOfToken(`{${t.replace(/[{}]/g, '')}}`);
  if (group) return [`{${group}}`, ...fileTypeGroups[group]];
  const ext = normalizeExtension(t);
  return ext ? [ext] : [];
}

// What a search compares a rule with, worked out once per rule object: the
// list gets a new object whenever a rule changes, so this never goes stale.
interface SearchText {
  name: string;
  folders: string[];
  types: Set<string>;
}
const searchTexts = new WeakMap<Rule, SearchText>();

function searchText(rule: Rule): SearchText {
  let t = searchTexts.get(rule);
  if (!t) {
    t = {
      name: (rule.name ?? '').toLowerCase(),
      folders: (rule.watch?.folders ?? []).map((p) => p.toLowerCase()),
      types: new Set(positiveFileTypes(rule).flatMap(expandFileType))
    };
    searchTexts.set(rule, t);
  }
  return t;
}

/** Works out what a search compares, ahead of the first keystroke (done while the page is idle). */
export function prepareSearch(rules: readonly Rule[]): void {
  for (const r of rules) searchText(r);
}

/** The test of the filters `f`, with what depends on them alone worked out once for the whole list. */
export function ruleFilter(f: RuleFilters): (rule: Rule) => boolean {
  const q = f.search.trim().toLowerCase();
  const wanted = q ? expandFileType(q) : [];
  const types = f.types.map(bareExtension);
  return (rule) => {
    if (q) {
      const t = searchText(rule);
      if (!t.name.includes(q) && !t.folders.some((p) => p.includes(q)) && !wanted.some((x) => t.types.has(x))) return false;
    }
    if (f.status === 'enabled' && !rule.enabled) return false;
    if (f.status === 'disabled' && rule.enabled) return false;
    if (types.length) {
      const mine = positiveFileTypes(rule);
      if (!types.some((c) => mine.includes(c))) return false;
    }
    if (f.actions.length) {
      const kinds = actionKinds(rule);
      if (!f.actions.some((a) => kinds.includes(a))) return false;
    }
    if (f.triggers.length && !f.triggers.some((t) => (rule.triggers ?? []).includes(t))) return false;
    return true;
  };
}

export function ruleShown(rule: Rule, f: RuleFilters): boolean {
  return ruleFilter(f)(rule);
}

// ---- moves ----

export interface Move {
  rules: Rule[];
  moved: boolean;
  groupChanged: boolean;
}

const sameGroup = (a: string | null | undefined, b: string | null | undefined) => (a ?? null) === (b ?? null);

/**
 * Takes the rule at `source` out and puts it back at `insertAt` (a position in
 * the list after removal), optionally into another group (`undefined` keeps
 * its group). Returns null when nothing would change.
 */
export function planMove(rules: readonly Rule[], source: number, insertAt: number, group?: string | null): Move | null {
  if (source < 0 || source >= rules.length) return null;
  const moved = insertAt !== source && insertAt >= 0 && insertAt <= rules.length;
  const rule = rules[source];
  const groupChanged = group !== undefined && !sameGroup(rule.group, group);
  if (!moved && !groupChanged) return null;
  const next = [...rules];
  const [taken] = next.splice(source, 1);
  const placed = groupChanged ? { ...taken, group } : taken;
  next.splice(moved ? insertAt : source, 0, placed);
  return { rules: next, moved, groupChanged };
}

/** The insertion position of a drop before the row at `target` (taken before removal). */
export function dropPosition(source: number, target: number): number {
  return source < target ? target - 1 : target;
}
