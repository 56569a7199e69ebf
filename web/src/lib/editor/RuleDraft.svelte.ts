// The rule editor's state: a private working copy of one rule, its schedule
// and quiet hours as the controls show them, the checks, the tab shown, the
// action list's selection and menus, and Save rule / Run now. Nothing reaches
// the background program until Save rule or Run now. The editor's components
// only render this.
import type { ActionSpec, ConditionNode, Plan, Rule, SystemTrigger, TriggerKind } from '../types/records';
import { formatMessage } from '../i18n/index.svelte';
import { daemonApi } from '../api';
import { currentOs, type Platform } from '../helpers/platform';
import { baseName, toOsSeparators } from '../helpers/paths';
import { actionLabelKey, systemTriggerKinds } from '../helpers/vocab';
import { describeRuleByAction, pageFormatter } from '../describe';
import { fuzzyFilter } from '../controls/fuzzy';
import {
  actionChoice,
  actionFitsRule,
  cleanupGroup,
  defaultAction,
  isGroup,
  isKnownChoice,
  offeredChoices,
  openWorkingCopy,
  restoreRoot
} from './model';
import {
  blockingProblem,
  captureSpaces,
  expandHomeFolders,
  lintRule,
  lintTab,
  riskyWatchFolder,
  scansFolders,
  tabs,
  validateFileName,
  type Tab
} from './lint';
import { safeShellForm } from './shellScript';
import { actionSummary } from './actionSummary';
import { takenEarlierBy } from '../rules/listModel';
import { EngineDownError } from '../state/engine.svelte';
import { page } from '../state/page.svelte';
import { fillCaptures, ruleExtraTokens, sampleCaptures, sampleFileName } from './templates';
import { applySchedule, scheduleFromRule, windowFromRule, windowToRule, type ScheduleState, type WindowState } from './units';
import { newUuid } from './uuid';

/** What the draft asks of the background program (the real `daemonApi` outside tests). */
export type DraftApi = Pick<typeof daemonApi, 'createRule' | 'updateRule' | 'traceRule' | 'holdRule'>;

export const tabKeys: readonly Tab[] = [...tabs];

const failureText = (e: unknown) => (e instanceof Error ? String(e) : String(e));

export class RuleDraft {
  platform: Platform = currentOs();
  readonly #api: DraftApi;
  readonly #wrappedRoot: ConditionNode | null;

  copy = $state<Rule>(null as unknown as Rule);
  /** Whether the background program has the rule (a failed creation by Run now has given it an id already). */
  existsOnDaemon = $state(false);
  sched = $state<ScheduleState>(null as unknown as ScheduleState);
  win = $state<WindowState>(null as unknown as WindowState);
  groupText = $state('');
  tab = $state(0);
  /** The action shown on the Do tab; -1 for none. */
  selected = $state(-1);
  conditionsForced = $state(false);
  saving = $state(false);
  runNowBusy = $state(false);
  errorText = $state('');
  /** The last save or Run now failed because the engine was not running; over once it answers again. */
  engineFailed = $state(false);
  notice = $state('');
  /** Run now created the rule: it stays in the list whatever the editor does next, and the editor says so. */
  createdByRunNow = $state(false);
  /**
   * Run now created the rule and saved it switched off: it acts on nothing by
   * itself until the user switches it on (Save rule, the list's switch), or
   * Run has the engine switch it on once its run has finished. A rule that
   * existed is saved as the user has it; the engine holds it back while its
   * preview is open (PreviewDialog).
   */
  heldOff = $state(false);
  /** The rule as Save rule last sent it. */
  saved: Rule | null = null;
  previewRule = $state<Rule | null>(null);
  tracePlan = $state<Plan | null>(null);

  // The Do tab's add-action menu and the When tab's system-event menu.
  addOpen = $state(false);
  addFilter = $state('');
  addHighlight = $state(0);
  sysOpen = $state(false);
  sysHighlight = $state(0);

  #baseline: string;
  #traceSeq = 0;
  readonly #traceCache = new Map<string, Plan>();

  /** The home folder that a leading "~" of a folder field stands for ("" while unknown). */
  readonly #home: () => string;

  constructor(
    rule: Rule,
    {
      platform = currentOs(),
      api = daemonApi,
      home = () => page.homeDir
    }: { platform?: Platform; api?: DraftApi; home?: () => string } = {}
  ) {
    this.platform = platform;
    this.#api = api;
    this.#home = home;
    const opened = openWorkingCopy(rule);
    (function tidyGroups(n: ConditionNode) {
      if (!isGroup(n)) return;
      cleanupGroup(n);
      n.nodes.forEach(tidyGroups);
    })(opened.copy.condition);
    this.#wrappedRoot = opened.wrappedRoot;
    this.copy = opened.copy;
    this.existsOnDaemon = rule.id !== '';
    this.sched = scheduleFromRule(opened.copy);
    this.win = windowFromRule(opened.copy.active_window);
    this.groupText = opened.copy.group ?? '';
    this.#baseline = JSON.stringify(this.prepare());
  }

  // ---- checks ---------------------------------------------------------------
  /** The ignore patterns of the background program: the checks name the files they hide from this rule. */
  ignoreGlobs = $state<string[]>([]);
  /** The rule list in run order, for the check that an earlier rule takes every file first. */
  otherRules = $state.raw<Rule[]>([]);
  readonly items = $derived.by(() => {
    const home = this.#home();
    const items = lintRule(this.copy, undefined, this.ignoreGlobs, home);
    const by = takenEarlierBy(this.copy, this.otherRules, home);
    if (by !== null) items.push({ id: 'takenEarlier', level: 'warn', values: { rule: by } });
    return items;
  });
  readonly blocking = $derived(blockingProblem(this.copy, this.sched.on, this.platform));
  readonly hasError = $derived(this.items.some((i) => i.level === 'error'));
  readonly scans = $derived(scansFolders(this.copy, this.sched.on));
  readonly showConditions = $derived(
    this.scans ||
      this.copy.system_triggers.includes('OnDriveInsert') ||
      this.conditionsForced ||
      (this.copy.triggers.length === 0 && this.copy.system_triggers.length === 0 && !this.sched.on)
  );
  readonly riskyRows = $derived(this.copy.watch.recursive ? this.copy.watch.folders.filter(riskyWatchFolder) : []);
  readonly extraVars = $derived(ruleExtraTokens(this.copy));
  /** Whether some Run action's shell script can be rewritten into the safe form. */
  readonly safeShellFormOffered = $derived(
    this.copy.actions.some((a) => safeShellForm($state.snapshot(a) as ActionSpec, captureSpaces(this.copy.condition)) !== null)
  );
  readonly dialogName = $derived(this.copy.name.trim() ? this.copy.name : formatMessage('editor.namePlaceholder'));

  /** A tab with an error on it (or the problem that blocks saving). */
  red(tb: Tab): boolean {
    return this.blocking?.tab === tb || this.items.some((i) => i.level === 'error' && lintTab[i.id] === tb);
  }
  /** A tab with only warnings on it. */
  amber(tb: Tab): boolean {
    if (this.red(tb)) return false;
    return this.items.some((i) => i.level === 'warn' && lintTab[i.id] === tb) || (tb === 'when' && this.riskyRows.length > 0);
  }

  /**
   * The rule as it would be sent: schedule and quiet hours applied, a blank
   * name named, blank folder rows dropped, a root the editor cannot edit given
   * back as it came.
   */
  prepare(): Rule {
    const snap = $state.snapshot(this.copy) as Rule;
    applySchedule(snap, this.sched);
    snap.active_window = windowToRule(this.win);
    if (!snap.name.trim()) snap.name = formatMessage('editor.namePlaceholder');
    const folders = snap.watch.folders.filter((f) => f.trim() !== '');
    snap.watch.folders = folders.length ? folders : [''];
    snap.condition = restoreRoot(snap.condition, this.#wrappedRoot);
    // "~/Documents" is the home folder's Documents, never a folder named "~".
    return expandHomeFolders(snap, this.#home());
  }

  /** True when what would be sent differs from what was opened (or last sent by Run now). */
  dirty(): boolean {
    return JSON.stringify(this.prepare()) !== this.#baseline;
  }

  /** Run was pressed in the preview: the engine switches a rule held off once that run has finished. */
  ranFromPreview(): void {
    this.heldOff = false;
  }

  /** The preview closes; the engine's hold ends with it (PreviewDialog). */
  closePreview(): void {
    this.previewRule = null;
  }

  selectTab(i: number): void {
    this.tab = ((i % 4) + 4) % 4;
    this.notice = '';
  }

  /** Shows the first tab with an error. */
  gotoProblem(): void {
    const first = tabKeys.findIndex((tb) => this.red(tb));
    if (first >= 0) this.selectTab(first);
  }

  /**
   * Escape closes the innermost open thing only: the preview, then a menu; the
   * editor never drops unsaved changes on a stray Escape (Cancel and ✕ still
   * do). True when the editor itself may close.
   */
  escape(): boolean {
    if (this.previewRule) {
      this.closePreview();
      return false;
    }
    if (this.addOpen || this.sysOpen) {
      this.closeAdd();
      this.sysOpen = false;
      return false;
    }
    if (this.dirty()) {
      this.notice = formatMessage('editor.unsavedEscape');
      return false;
    }
    return true;
  }

  // ---- When tab ---------------------------------------------------------------
  readonly missingSys = $derived(systemTriggerKinds.filter((s) => !this.copy.system_triggers.includes(s)));
  readonly folderCount = $derived(this.copy.watch.folders.filter((f) => f.trim() !== '').length);

  toggleTrigger(k: TriggerKind): void {
    if (this.copy.triggers.includes(k)) this.copy.triggers = this.copy.triggers.filter((x) => x !== k);
    else this.copy.triggers.push(k);
  }
  addSys(i: number): void {
    const s = this.missingSys[i];
    if (s) this.copy.system_triggers.push(s as SystemTrigger);
    this.sysOpen = false;
  }
  removeSys(i: number): void {
    this.copy.system_triggers.splice(i, 1);
  }
  setMode(mode: 'off' | 'every' | 'at'): void {
    if (mode === 'off') this.sched.on = false;
    else {
      this.sched.on = true;
      this.sched.mode = mode;
    }
    this.applySchedule();
  }
  /** Writes the schedule controls into the rule at once, so the checks see them. */
  applySchedule(): void {
    applySchedule(this.copy, this.sched);
  }
  applyWindow(): void {
    this.copy.active_window = windowToRule(this.win);
  }
  toggleWindow(): void {
    this.win.on = !this.win.on;
    this.applyWindow();
  }
  toggleDay(d: number): void {
    this.win.days = this.win.days.includes(d) ? this.win.days.filter((x) => x !== d) : [...this.win.days, d];
    this.applyWindow();
  }
  /** A new blank folder row on top. */
  addFolder(): void {
    this.copy.watch.folders.unshift('');
  }
  removeFolder(i: number): void {
    this.copy.watch.folders.splice(i, 1);
    if (this.copy.watch.folders.length === 0) this.copy.watch.folders.push('');
  }

  // ---- Do tab -----------------------------------------------------------------
  readonly offered = $derived(offeredChoices(this.copy.condition, this.platform));
  readonly addItems = $derived(fuzzyFilter(this.offered, this.addFilter.trim(), (c) => this.choiceLabel(c)));
  readonly captures = $derived(sampleCaptures(this.copy.condition));
  readonly selectedAction = $derived(
    this.selected >= 0 && this.selected < this.copy.actions.length ? this.copy.actions[this.selected] : null
  );

  choiceLabel(c: string): string {
    return isKnownChoice(c) ? formatMessage(actionLabelKey(c, this.platform)) : c;
  }
  openAdd(): void {
    this.addOpen = true;
    this.addFilter = '';
    this.addHighlight = 0;
  }
  closeAdd(): void {
    this.addOpen = false;
    this.addFilter = '';
  }
  pickAdd(i: number): void {
    const c = this.addItems[i];
    if (!c) return;
    this.copy.actions.push(defaultAction(c));
    this.selected = this.copy.actions.length - 1;
    this.closeAdd();
  }
  removeAction(i: number): void {
    this.copy.actions.splice(i, 1);
    const n = this.copy.actions.length;
    if (this.selected > i) this.selected -= 1;
    else if (this.selected === i) this.selected = Math.min(i, n - 1);
    if (n === 0) this.selected = -1;
  }
  /** Moves an action; the selection stays on the action it was on. */
  moveAction(from: number, to: number): void {
    const actions = this.copy.actions;
    if (from === to || from < 0 || to < 0 || from >= actions.length || to > actions.length) return;
    const sel = actions[this.selected];
    const [a] = actions.splice(from, 1);
    actions.splice(to, 0, a);
    if (sel) this.selected = actions.indexOf(sel);
  }
  changeChoice(i: number, c: string): void {
    if (!isKnownChoice(c) || c === actionChoice(this.copy.actions[i])) return;
    this.copy.actions[i] = defaultAction(c);
    this.selected = i;
  }
  /** On the Do tab an action is always selected while there is one. */
  keepSelection(): void {
    if (this.tab === 2 && this.copy.actions.length > 0 && (this.selected < 0 || this.selected >= this.copy.actions.length))
      this.selected = 0;
  }

  nameError(a: ActionSpec): string | null {
    if ((a.type === 'Place' || a.type === 'Link') && a.name != null) return validateFileName(a.name, this.platform);
    return null;
  }
  mismatch(a: ActionSpec): boolean {
    return (a.type === 'Convert' || a.type === 'Extract') && !actionFitsRule(a.type, undefined, this.copy.condition);
  }

  /** The one line under an action in the list. */
  summary(a: ActionSpec): string {
    return actionSummary(a);
  }

  /** The sentence of the Do tab, piece by piece with the action each piece belongs to. */
  readonly doPieces = $derived(
    describeRuleByAction(
      this.copy,
      pageFormatter((key, values) => formatMessage(key, { values })),
      this.platform
    )
  );

  /** Flow lines: the background program plans the actions on a sample file. */
  trace(connected: boolean): void {
    // Traced as it would be saved: a leading "~" is the home folder.
    const snap = expandHomeFolders($state.snapshot(this.copy) as Rule, this.#home());
    if (!connected) {
      this.#traceSeq++;
      this.tracePlan = null;
      return;
    }
    const sample = sampleFileName(snap);
    const key = sample + ' ' + JSON.stringify(snap.actions);
    const seq = ++this.#traceSeq;
    const hit = this.#traceCache.get(key);
    if (hit) {
      this.tracePlan = hit;
      return;
    }
    this.#api.traceRule(snap, sample).then(
      (plan) => {
        if (seq !== this.#traceSeq) return;
        this.#traceCache.set(key, plan);
        if (this.#traceCache.size > 200) this.#traceCache.delete(this.#traceCache.keys().next().value as string);
        this.tracePlan = plan;
      },
      () => {
        if (seq === this.#traceSeq) this.tracePlan = null;
      }
    );
  }

  /** Where a step's file comes from, as "parent/name". */
  receives(from: string): string {
    const p = fillCaptures(from, this.captures).replace(/[/\\]+$/, '');
    const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    const base = baseName(p);
    if (cut < 0) return base;
    const parent = baseName(p.slice(0, cut));
    return parent ? toOsSeparators(`${parent}/${base}`, this.platform) : base;
  }

  /** Rewrites every Run action that hands a file's value to a shell script into the safe form. */
  useSafeShellForm(): void {
    const spaces = captureSpaces(this.copy.condition);
    this.copy.actions = this.copy.actions.map((a) => safeShellForm($state.snapshot(a) as ActionSpec, spaces) ?? a);
  }

  // ---- Options tab --------------------------------------------------------------
  setGroup(v: string): void {
    this.groupText = v;
    this.copy.group = v.trim() === '' ? null : v.trim();
  }

  // ---- saving -------------------------------------------------------------------
  #checkBeforeSend(): boolean {
    if (this.blocking) {
      this.errorText = formatMessage(this.blocking.key);
      return false;
    }
    const err = this.items.find((i) => i.level === 'error');
    if (err) {
      this.errorText = formatMessage(`lint.${err.id}`, { values: err.values });
      return false;
    }
    return true;
  }

  // The engine being away is the editor's own note, not an error that outlives it.
  #failed(e: unknown): void {
    if (e instanceof EngineDownError) this.engineFailed = true;
    else this.errorText = failureText(e);
  }

  /** Sends the rule; true when the background program took it. */
  async save(): Promise<boolean> {
    if (this.saving) return false;
    this.saving = true;
    this.errorText = '';
    this.engineFailed = false;
    this.notice = '';
    try {
      if (!this.#checkBeforeSend()) return false;
      const snap = this.prepare();
      if (this.existsOnDaemon) await this.#api.updateRule(snap);
      else await this.#api.createRule(snap);
      this.existsOnDaemon = true;
      this.heldOff = false;
      this.saved = snap;
      return true;
    } catch (e) {
      this.#failed(e);
      return false;
    } finally {
      this.saving = false;
    }
  }

  /** Saves the rule as it stands and opens its preview. */
  async runNow(): Promise<void> {
    if (this.runNowBusy) return;
    this.runNowBusy = true;
    this.errorText = '';
    this.engineFailed = false;
    this.notice = '';
    try {
      if (!this.#checkBeforeSend()) return;
      if (!this.existsOnDaemon) this.copy.id = newUuid();
      const snap = this.prepare();
      // A rule Run now creates is saved switched off, and stays so until Run
      // or the user switches it on. One that exists is saved as the user has
      // it: the engine holds it back from what acts by itself (asked before
      // the save) for as long as its preview is open.
      const keepOff = !this.existsOnDaemon || (this.createdByRunNow && this.heldOff);
      const sent = keepOff ? { ...snap, enabled: false } : snap;
      if (sent.enabled) await this.#api.holdRule(sent.id, true);
      try {
        await (this.existsOnDaemon ? this.#api.updateRule(sent) : this.#api.createRule(sent));
      } catch (e) {
        if (sent.enabled) await this.#api.holdRule(sent.id, false).catch(() => {});
        throw e;
      }
      this.createdByRunNow ||= !this.existsOnDaemon;
      this.existsOnDaemon = true;
      if (keepOff) this.heldOff = snap.enabled;
      this.previewRule = sent;
      this.#baseline = JSON.stringify(snap);
    } catch (e) {
      this.#failed(e);
    } finally {
      this.runNowBusy = false;
    }
  }
}
