// One plain sentence per rule, assembled from "describe." catalogue messages so
// that it reads naturally in every language.
import type { ActionSpec, ConditionNode, ConflictPolicy, Rule, TimeWindow } from './types/records';
import type { MessageValues } from './i18n/format';
import type { Platform } from './helpers/platform';
import { bareExtension, groupOfToken } from './helpers/fileTypes';
import { baseName } from './helpers/paths';
import { textOperators } from './helpers/vocab';
import { currentLocale } from './i18n/index.svelte';
import { formatNumber } from './i18n/numbers';

/**
 * Looks up a catalogue message. `locale` is the language it answers in: the
 * sentence's figures follow it, so a German sentence reads "5,0 KB" wherever
 * it is composed. Without it the page's current language is taken.
 */
export type Formatter = ((key: string, values?: MessageValues) => string) & { locale?: string };

/** A formatter over the page's catalogues in the page's current language. */
export function pageFormatter(format: (key: string, values?: MessageValues) => string): Formatter {
  return Object.defineProperty(format, 'locale', { get: () => currentLocale() || 'en' }) as Formatter;
}

const localeOf = (f: Formatter) => f.locale || currentLocale() || 'en';
type Wrap = (path: string) => string;
const identity: Wrap = (p) => p;

const PATH_MARK = '\u0001';
const ACTION_MARK = '\u0002';

export function describeDuration(seconds: number, f: Formatter): string {
  if (seconds >= 86400 && seconds % 86400 === 0) return f('describe.dur.day', { count: seconds / 86400 });
  if (seconds >= 3600 && seconds % 3600 === 0) return f('describe.dur.hr', { count: seconds / 3600 });
  return f('describe.dur.min', { count: Math.max(1, Math.round(seconds / 60)) });
}

export function describeSize(bytes: number, locale: string): string {
  if (bytes < 1000) return `${formatNumber(bytes, locale)} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${v < 10 ? formatNumber(v, locale, { fractionDigits: 1 }) : formatNumber(Math.round(v), locale)} ${units[u]}`;
}

export function formatClock(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}`;
}

export function describeTypes(entries: readonly string[], f: Formatter): string {
  const words: string[] = [];
  const exts: string[] = [];
  for (const entry of entries) {
    const group = groupOfToken(entry);
    if (group) words.push(f(`describe.group.${group}`));
    else {
      const ext = bareExtension(entry);
      if (ext) exts.push(ext);
    }
  }
  if (exts.length) words.push(f('describe.group.exts', { exts: exts.join(', ') }));
  return words.length ? words.join(f('describe.orJoin')) : f('describe.group.file');
}

function bound(min: number | null | undefined, max: number | null | undefined): string {
  const hasMin = min != null;
  const hasMax = max != null;
  if (hasMin && hasMax) return `${min}\u2013${max}`;
  if (hasMax) return `≤${max}`;
  if (hasMin) return `≥${min}`;
  return '·';
}

export function describeBounds(node: {
  min_w?: number | null;
  max_w?: number | null;
  min_h?: number | null;
  max_h?: number | null;
}): string {
  return `${bound(node.min_w, node.max_w)} × ${bound(node.min_h, node.max_h)} px`;
}

function describeConflict(policy: ConflictPolicy | string | undefined, f: Formatter): string {
  if (policy === 'overwrite') return f('describe.act.conflict.overwrite');
  if (policy === 'skip') return f('describe.act.conflict.skip');
  return '';
}

export function describeWindow(w: TimeWindow, f: Formatter): string {
  const days = [...(w.days ?? [])].sort((a, b) => a - b);
  let dayText = '';
  if (days.length === 5 && days.every((d, i) => d === i + 1)) dayText = f('describe.window.days.weekdays');
  else if (days.length === 2 && days[0] === 0 && days[1] === 6) dayText = f('describe.window.days.weekends');
  else if (days.length > 0) dayText = f('describe.window.days.some');
  return f('describe.window.between', { start: formatClock(w.start_min), end: formatClock(w.end_min), days: dayText });
}

export function describeCondition(node: ConditionNode | null | undefined, f: Formatter): string {
  if (!node) return '';
  switch (node.type) {
    case 'All':
    case 'Any': {
      const parts = (node.nodes ?? []).map((n) => describeCondition(n, f)).filter((t) => t !== '');
      return parts.join(f(node.type === 'All' ? 'describe.andJoin' : 'describe.orJoin'));
    }
    case 'Not': {
      const inner = describeCondition(node.node, f);
      return inner ? f('describe.not', { inner }) : '';
    }
    case 'Text': {
      const target = f(node.target === 'Contents' ? 'describe.target.contents' : 'describe.target.name');
      // One message per operator, so a language can put the verb where its clause wants it
      // (German "ihr Name „x“ enthält"); the general one for an operator without its own.
      let text = (textOperators as readonly string[]).includes(node.op)
        ? f(`describe.cond.textOp.${node.op}`, { target, value: node.value })
        : f('describe.cond.text', { target, op: f(`vocab.textOp.${node.op}`), value: node.value });
      if (node.case_sensitive) text += f('describe.cond.textCaseSensitive');
      return node.negate ? f('describe.not', { inner: text }) : text;
    }
    case 'FileType': {
      const text = f('describe.cond.fileType', { types: describeTypes(node.any_of ?? [], f) });
      return node.negate ? f('describe.not', { inner: text }) : text;
    }
    case 'Size': {
      const { min_bytes: min, max_bytes: max } = node;
      const locale = localeOf(f);
      if (min != null && max != null)
        return f('describe.cond.sizeRange', { min: describeSize(min, locale), max: describeSize(max, locale) });
      if (max != null) return f('describe.cond.sizeMax', { size: describeSize(max, locale) });
      if (min != null) return f('describe.cond.sizeMin', { size: describeSize(min, locale) });
      return '';
    }
    case 'Age':
      return f(`describe.cond.age.${node.op}`, { age: describeDuration(node.seconds, f) });
    case 'Date':
      return f(`describe.cond.date.${node.op}`, { date: node.date });
    case 'Duplicate': {
      const folder = baseName(node.folder ?? '') || (node.folder ?? '');
      return folder ? f('describe.cond.duplicate', { folder }) : f('describe.cond.duplicateHere');
    }
    case 'Kind':
      return f(node.is_dir ? 'describe.cond.kind.dir' : 'describe.cond.kind.file');
    case 'Dimensions':
      return f('describe.cond.dims', { bounds: describeBounds(node) });
    case 'Gps':
      return f(node.present ? 'describe.cond.gps.has' : 'describe.cond.gps.none');
    case 'InUse':
      return f(node.negate ? 'describe.cond.inUse.no' : 'describe.cond.inUse.yes');
    default:
      return '';
  }
}

export function describeAction(spec: ActionSpec, f: Formatter, wrap: Wrap = identity, platform?: Platform): string {
  switch (spec.type) {
    case 'Place': {
      const hasFolder = !!spec.folder;
      const dest = wrap(hasFolder ? spec.folder! : f('describe.here'));
      const name = spec.name;
      let text: string;
      if (spec.keep_original) text = name ? f('describe.act.copyAs', { dest, name }) : f('describe.act.copy', { dest });
      else if (hasFolder) text = name ? f('describe.act.moveAs', { dest, name }) : f('describe.act.move', { dest });
      else text = name ? f('describe.act.rename', { name }) : f('describe.act.place');
      if (spec.with_companions && spec.with_companions.length) text = f('describe.act.withCompanions', { base: text });
      return text + describeConflict(spec.conflict, f);
    }
    case 'Delete':
      return f('describe.act.delete');
    case 'MakeDir':
      return f('describe.act.makeDir', { path: wrap(spec.path) });
    case 'RemoveEmptyDirs':
      return f('describe.act.removeEmpty', { path: wrap(spec.path) });
    case 'Extract':
      return spec.to ? f('describe.act.extractTo', { dest: wrap(spec.to) }) : f('describe.act.extract');
    case 'Convert':
      return f('describe.act.convert', { format: spec.to_format });
    case 'RunScript':
      return f(spec.args && spec.args.length ? 'describe.act.runScriptArgs' : 'describe.act.runScript', { program: spec.program });
    case 'Tag':
      return spec.tags && spec.tags.length ? f('describe.act.tagWith', { tags: spec.tags.join(', ') }) : f('describe.act.tag');
    case 'Notify':
      return spec.body ? f('describe.act.notifyBody', { body: spec.body }) : f('describe.act.notify');
    case 'CopyToClipboard':
      switch (spec.content) {
        case 'PathText':
          return f('describe.act.clipboardPathText');
        case 'Contents':
          return f('describe.act.clipboardContents');
        case 'Image':
          return f('describe.act.clipboardImage');
        default:
          return f('describe.act.clipboard');
      }
    case 'Link': {
      const where = spec.folder ? f('describe.inFolder', { folder: wrap(baseName(spec.folder) || spec.folder) }) : '';
      const kind = platform === 'windows' ? 'win' : spec.symbolic ? 'sym' : 'hard';
      const text = spec.name
        ? f(`describe.act.linkNamed.${kind}`, { where, name: spec.name })
        : f({ win: 'describe.act.linkWin', sym: 'describe.act.linkSym', hard: 'describe.act.linkHard' }[kind], { where });
      return text + describeConflict(spec.conflict, f);
    }
    default:
      return '';
  }
}

function describeWhen(rule: Rule, f: Formatter, wrap: Wrap): string {
  const folders = (rule.watch?.folders ?? []).map((x) => x.trim()).filter((x) => x !== '');
  let where = '';
  if (folders.length === 1) where = f('describe.inFolder', { folder: wrap(baseName(folders[0])) });
  else if (folders.length > 1) where = f('describe.inFolders', { folder: wrap(baseName(folders[0])), count: folders.length - 1 });
  let main = '';
  let extras = '';
  const triggers = rule.triggers ?? [];
  if (triggers.length) {
    main = f('describe.when.event', { events: triggers.map((t) => f(`describe.event.${t}`)).join(f('describe.orJoin')), where });
  }
  if (rule.schedule_secs) {
    const interval = describeDuration(rule.schedule_secs, f);
    if (main) extras += f('describe.when.alsoSchedule', { interval });
    else main = f('describe.when.schedule', { interval, where });
  }
  if (rule.schedule_at) {
    if (main) extras += f('describe.when.alsoAt', { time: rule.schedule_at });
    else main = f('describe.when.scheduleAt', { time: rule.schedule_at, where });
  }
  const sys = rule.system_triggers ?? [];
  if (sys.length) {
    const text = sys.map((s) => f(`describe.sys.${s}`)).join(f('describe.orJoin'));
    if (main) extras += f('describe.when.alsoSystem', { sys: text });
    else main = text;
  }
  if (!main) main = f('describe.when.always');
  return main + extras;
}

function frame(rule: Rule, f: Formatter, wrap: Wrap, actions: string): string {
  const trigger = describeWhen(rule, f, wrap);
  const condition = describeCondition(rule.condition, f);
  let sentence = condition
    ? f('describe.sentence.cond', { trigger, condition, actions })
    : f('describe.sentence.plain', { trigger, actions });
  if (rule.continue_matching) sentence += f('describe.continueMatching');
  if (rule.active_window) sentence += describeWindow(rule.active_window, f);
  if (rule.shadow) sentence = f('describe.shadowPrefix', { sentence });
  return sentence;
}

function actionTexts(rule: Rule, f: Formatter, wrap: Wrap, platform?: Platform): { text: string; index: number }[] {
  return (rule.actions ?? []).map((a, index) => ({ text: describeAction(a, f, wrap, platform), index })).filter((x) => x.text !== '');
}

function sentenceWith(rule: Rule, f: Formatter, wrap: Wrap, platform?: Platform): string {
  const acts = actionTexts(rule, f, wrap, platform);
  const actions = acts.length ? acts.map((a) => a.text).join(f('describe.thenJoin')) : f('describe.act.nothing');
  return frame(rule, f, wrap, actions);
}

export function describeRule(rule: Rule, f: Formatter, platform?: Platform): string {
  return sentenceWith(rule, f, identity, platform);
}

export interface SentencePiece {
  text: string;
  path: boolean;
}

export function describeRuleSegments(
  rule: Rule,
  f: Formatter,
  display: (p: string) => string = identity,
  platform?: Platform
): SentencePiece[] {
  const s = sentenceWith(rule, f, (p) => PATH_MARK + display(p) + PATH_MARK, platform);
  return s
    .split(PATH_MARK)
    .map((text, i) => ({ text, path: i % 2 === 1 }))
    .filter((p) => p.text !== '');
}

export interface ActionPiece {
  text: string;
  actionIndex: number | null;
}

export function describeRuleByAction(rule: Rule, f: Formatter, platform?: Platform): ActionPiece[] {
  const s = frame(rule, f, identity, ACTION_MARK);
  const at = s.indexOf(ACTION_MARK);
  const before = at < 0 ? s : s.slice(0, at);
  const after = at < 0 ? '' : s.slice(at + ACTION_MARK.length);
  const pieces: ActionPiece[] = [];
  if (before) pieces.push({ text: before, actionIndex: null });
  const acts = actionTexts(rule, f, identity, platform);
  if (!acts.length) pieces.push({ text: f('describe.act.nothing'), actionIndex: null });
  acts.forEach((a, i) => {
    if (i > 0) pieces.push({ text: f('describe.thenJoin'), actionIndex: null });
    pieces.push({ text: a.text, actionIndex: a.index });
  });
  if (after) pieces.push({ text: after, actionIndex: null });
  return pieces;
}

export function describeTrigger(rule: Rule, f: Formatter): string {
  return describeWhen(rule, f, identity) + (rule.active_window ? describeWindow(rule.active_window, f) : '');
}
