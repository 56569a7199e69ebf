// The rules list's state: the user's rules in the order the background
// program tries them, with groups, switches, in-place renaming, moves,
// filters, suggestions and starter templates. Every change goes to the
// background program at once; the list is what it last answered, plus moves
// still on their way there. The list's components only render this.
import type { Rule, Suggestion } from '../types/records';
import { daemonApi, inDesktopShell, pathApi } from '../api';
import { gatherFolders, type PathService } from '../gallery/recipes';
import { refreshOn } from '../events/refresh';
import { formatMessage } from '../i18n/index.svelte';
import { page, pushToast, type ToastExtra } from '../state/page.svelte';
import { EngineDownError } from '../state/engine.svelte';
import { newRule } from '../editor/newRule';
import {
  UNGROUPED,
  activeFilterCount,
  buildSections,
  dropPosition,
  emptyFilters,
  groupNames,
  planMove,
  prepareSearch,
  ruleFilter,
  neverRuns,
  type RuleFilters,
  type Section,
  type SectionItem
} from './listModel';
import { starterTemplates, type TemplateFolders } from './templates';
import { ruleSentence, ruleSentencePieces } from './sentence';
import { suggestionName, visibleSuggestions } from './suggestions';

/** What the list asks of the background program (the real `daemonApi` outside tests). */
export type RulesApi = Pick<
  typeof daemonApi,
  'listRules' | 'setEnabled' | 'updateRule' | 'deleteRule' | 'reorderRules' | 'analyzePatterns'
>;

type Step = () => Promise<unknown>;

const COLLAPSED_KEY = 'quarrin.collapsedGroups';

function readCollapsed(): Set<string> {
  try {
    if (typeof localStorage === 'undefined') return new Set();
    const raw = localStorage.getItem(COLLAPSED_KEY);
    if (raw == null) return new Set();
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? new Set(parsed.filter((x): x is string => typeof x === 'string')) : new Set();
  } catch {
    return new Set();
  }
}

/** Group keys whose sections are folded; kept across page loads. */
class CollapsedGroups {
  keys = $state.raw<Set<string>>(readCollapsed());

  has(key: string): boolean {
    return this.keys.has(key);
  }
  toggle(key: string): void {
    const next = new Set(this.keys);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    this.keys = next;
    try {
      localStorage.setItem(COLLAPSED_KEY, JSON.stringify([...next]));
    } catch {
      // the set still works for this page load
    }
  }
}

/** Shared by every rules list of the page load, like the storage behind it. */
export const collapsedGroups = new CollapsedGroups();

/**
 * One line of the list as drawn: a group's head, a rule, or (while a rule is
 * dragged) a zone that makes a new group. The list is drawn as one run of
 * these so that only the lines near the screen need to be in the page.
 */
export type Piece =
  | { kind: 'head'; key: string; section: Section }
  | { kind: 'rule'; key: string; item: SectionItem; section: string }
  | { kind: 'zone'; key: string; position: number };

/** The lines of the list: folded groups keep their head only, zones show only while dragging. */
export function listPieces(
  sections: readonly Section[],
  grouped: boolean,
  collapsed: (key: string) => boolean,
  dragging: boolean,
  total: number
): Piece[] {
  const out: Piece[] = [];
  const zone = (position: number) => {
    if (dragging) out.push({ kind: 'zone', key: `zone:${position}`, position });
  };
  zone(0);
  for (const section of sections) {
    if (grouped) out.push({ kind: 'head', key: `head:${section.key}`, section });
    if (!grouped || !collapsed(section.key))
      for (const item of section.items) out.push({ kind: 'rule', key: item.rule.id, item, section: section.key });
    if (grouped) zone(section.items[section.items.length - 1].index + 1);
  }
  if (!grouped) zone(total);
  return out;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class RulesList {
  readonly #api: RulesApi;
  readonly #toast: (text: string, kind: 'ok' | 'error', extra?: ToastExtra) => void;

  rules = $state.raw<Rule[]>([]);
  /** Until the first attempt to load ends (an unreachable program shows the empty list). */
  loading = $state(true);
  /** Whether the background program ever answered: until then there is no count to show. */
  answered = $state(false);
  /** The rule open in the editor (a copy is edited there, not this). */
  editing = $state.raw<Rule | null>(null);
  previewRule = $state.raw<Rule | null>(null);
  deleteCandidate = $state.raw<Rule | null>(null);
  filtersOpen = $state(false);
  filters = $state<RuleFilters>(emptyFilters());
  renamingId = $state<string | null>(null);
  renameText = $state('');
  groupEditing = $state<string | null>(null);
  groupText = $state('');
  /** A rule dropped on a "new group" zone, waiting for the group's name. */
  newGroupDraft = $state<{ ruleId: string; previous: string | null } | null>(null);
  draftText = $state('');
  templateMenuOpen = $state(false);

  // Dragging: the row dragged, where it would land.
  dragSource = $state(-1);
  dragOver = $state(-1);
  dropSide = $state<'above' | 'below'>('below');
  sectionTarget = $state<string | null>(null);
  zoneTarget = $state<number | null>(null);
  dragging = $state(false);

  suggestions = $state.raw<Suggestion[]>([]);
  scanning = $state(false);
  scanned = $state(false);
  dismissed = $state.raw<Set<string>>(new Set());
  /** The suggestion open in the editor: hidden while it is edited, gone once saved, back after Cancel. */
  accepting = $state<string | null>(null);

  readonly collapsed = collapsedGroups;

  readonly groups = $derived(groupNames(this.rules));
  readonly grouped = $derived(this.groups.length > 0);
  readonly sections = $derived(buildSections(this.rules, ruleFilter(this.filters)));
  readonly shownCount = $derived(this.sections.reduce((n, s) => n + s.items.length, 0));
  readonly pieces = $derived(listPieces(this.sections, this.grouped, (key) => this.collapsed.has(key), this.dragging, this.rules.length));
  /** The rules that never run, with the reason each is marked with. */
  readonly neverRuns = $derived(neverRuns(this.rules, page.homeDir));
  readonly filterCount = $derived(activeFilterCount(this.filters));
  readonly shownSuggestions = $derived(visibleSuggestions(this.suggestions, this.dismissed).filter((s) => s.signature !== this.accepting));

  /** The background program's last answer, to fall back to when a change fails. */
  #daemonRules: Rule[] = [];
  #disposed = false;
  #loadSeq = 0;
  #loadsPending = 0;
  #inFlight = 0;
  #reloadWanted = false;
  #failedMeanwhile = false;

  constructor({
    api = daemonApi,
    toast = pushToast
  }: { api?: RulesApi; toast?: (text: string, kind: 'ok' | 'error', extra?: ToastExtra) => void } = {}) {
    this.#api = api;
    this.#toast = toast;
  }

  /** Loads the list and follows the background program's changes; returns the stop. */
  start(): () => void {
    this.reload();
    // A burst of changes (an import, a gallery install) costs a few reloads.
    const unsubscribe = refreshOn(['RulesChanged'], () => this.reload());
    return () => {
      this.#disposed = true;
      unsubscribe();
    };
  }

  async reload(): Promise<void> {
    this.renamingId = null;
    this.groupEditing = null;
    if (this.#inFlight > 0) {
      // An answer now could predate the change being sent; ask once it is done.
      this.#reloadWanted = true;
      return;
    }
    const seq = ++this.#loadSeq;
    this.#loadsPending++;
    try {
      const list = await this.#api.listRules();
      if (this.#disposed || seq !== this.#loadSeq) return;
      this.#daemonRules = Array.isArray(list) ? list : [];
      this.rules = this.#daemonRules;
      this.answered = true;
      this.#prepareAhead(this.rules);
    } catch {
      // the last list stays; a regained connection brings the next attempt
    } finally {
      this.#loadsPending--;
      if (seq === this.#loadSeq) this.loading = false;
    }
  }

  /**
   * What a search needs of each rule, worked out while the page is idle: the
   * first keystroke would otherwise index every rule, and the rows it brings
   * in would compose their sentences. A few rules at a time, so no frame waits.
   */
  #prepareAhead(rules: Rule[]): void {
    const SLICE = 25;
    const step = (from: number) => {
      if (this.#disposed || this.rules !== rules) return;
      if (from === 0) prepareSearch(rules);
      for (const r of rules.slice(from, from + SLICE)) {
        ruleSentence(r);
        ruleSentencePieces(r);
      }
      if (from + SLICE < rules.length) setTimeout(() => step(from + SLICE), 16);
    };
    setTimeout(() => step(0), 200);
  }

  /**
   * Sends the requests of one change in order. A failure is shown, and the list
   * goes back to what the background program last said and is asked again, so
   * a move that was refused never stays on screen.
   */
  async #change(steps: Step[]): Promise<void> {
    this.#inFlight++;
    // Answers to loads already on their way predate this change: drop them and ask again afterwards.
    if (this.#loadsPending > 0) this.#reloadWanted = true;
    this.#loadSeq++;
    let failed = false;
    try {
      for (const step of steps) await step();
    } catch (e) {
      failed = true;
      if (!this.#disposed)
        this.#toast(formatMessage('rules.changeFailed', { values: { error: messageOf(e) } }), 'error', {
          engine: e instanceof EngineDownError
        });
    }
    this.#inFlight--;
    this.#failedMeanwhile ||= failed;
    if (this.#disposed || this.#inFlight > 0) return;
    const again = this.#reloadWanted || this.#failedMeanwhile;
    if (this.#failedMeanwhile) {
      this.rules = this.#daemonRules;
      this.newGroupDraft = null; // the rule it would name may not have moved at all
    }
    this.#reloadWanted = false;
    this.#failedMeanwhile = false;
    if (again) await this.reload();
  }

  // ---- single-rule acts ----
  #indexOf(id: string): number {
    return this.rules.findIndex((r) => r.id === id);
  }
  #replaceRule(i: number, next: Rule): void {
    this.rules = this.rules.map((r, j) => (j === i ? next : r));
  }

  toggleEnabled(rule: Rule): Promise<void> {
    // The switch follows the reload that the change brings, not a local guess.
    return this.#change([() => this.#api.setEnabled(rule.id, !rule.enabled)]);
  }

  startRename(rule: Rule): void {
    this.renamingId = rule.id;
    this.renameText = rule.name;
  }
  cancelRename(): void {
    this.renamingId = null;
  }
  commitRename(id: string): void {
    if (this.renamingId !== id) return;
    this.renamingId = null;
    const i = this.#indexOf(id);
    if (i < 0) return;
    const text = this.renameText.trim();
    if (!text || text === this.rules[i].name) return;
    const next = { ...this.rules[i], name: text };
    this.#replaceRule(i, next);
    this.#change([() => this.#api.updateRule(next)]);
  }

  confirmDelete(): void {
    const rule = this.deleteCandidate;
    this.deleteCandidate = null;
    if (rule) this.#change([() => this.#api.deleteRule(rule.id)]);
  }

  // ---- groups ----
  startGroupEdit(key: string): void {
    this.groupEditing = key;
    this.groupText = key;
  }
  cancelGroupEdit(): void {
    this.groupEditing = null;
  }
  /** Moves every rule of group `from` to `to` (null: out of any group). */
  setGroupOfAll(from: string, to: string | null): void {
    const steps: Step[] = [];
    this.rules = this.rules.map((r) => {
      if (r.group !== from) return r;
      const next = { ...r, group: to };
      steps.push(() => this.#api.updateRule(next));
      return next;
    });
    if (steps.length) this.#change(steps);
  }
  commitGroupEdit(key: string): void {
    if (this.groupEditing !== key) return;
    this.groupEditing = null;
    const text = this.groupText.trim();
    if (text && text !== key) this.setGroupOfAll(key, text);
  }

  // ---- moves ----
  /** Moves the rule at `source` to `insertAt`, into `group` when given; false when nothing moves. */
  move(source: number, insertAt: number, group?: string | null): boolean {
    const m = planMove(this.rules, source, insertAt, group);
    if (!m) return false;
    const id = this.rules[source].id;
    this.rules = m.rules;
    const placed = m.rules.find((r) => r.id === id)!;
    const order = m.rules.map((r) => r.id);
    const steps: Step[] = [];
    if (m.groupChanged) steps.push(() => this.#api.updateRule(placed));
    steps.push(() => this.#api.reorderRules(order));
    this.#change(steps);
    return true;
  }

  /** One place up or down by the keyboard; false at an end. */
  moveBy(index: number, delta: -1 | 1): boolean {
    const to = index + delta;
    if (to < 0) return false;
    return this.move(index, to);
  }

  clearDrag(): void {
    this.dragSource = -1;
    this.dragOver = -1;
    this.dropSide = 'below';
    this.sectionTarget = null;
    this.zoneTarget = null;
    this.dragging = false;
  }

  /** Drop on a row: beside it, in its group. */
  dropOnRow(index: number): void {
    if (this.dragSource < 0) return;
    const source = this.dragSource;
    const target = index + (this.dropSide === 'below' ? 1 : 0);
    const group = this.rules[index]?.group || null;
    this.clearDrag();
    this.move(source, dropPosition(source, target), group);
  }

  /** Drop on a section: into that group, in place (the order is sent unchanged). */
  dropOnSection(key: string): void {
    if (this.dragSource < 0) return;
    const source = this.dragSource;
    this.clearDrag();
    this.move(source, source, key === UNGROUPED ? null : key);
  }

  /** Drop on a "new group" zone: out of its group there, and ask for the new group's name. */
  dropOnZone(position: number): void {
    if (this.dragSource < 0) return;
    const source = this.dragSource;
    const rule = this.rules[source];
    this.clearDrag();
    if (!rule) return;
    this.newGroupDraft = { ruleId: rule.id, previous: rule.group ?? null };
    this.draftText = '';
    this.move(source, dropPosition(source, position), '');
  }

  /** Names the new group (or, without a name, puts the rule back in its old group). */
  finishDraft(keep: boolean): void {
    const d = this.newGroupDraft;
    if (!d) return;
    this.newGroupDraft = null;
    const i = this.#indexOf(d.ruleId);
    if (i < 0) return;
    const text = keep ? this.draftText.trim() : '';
    const group = text || d.previous;
    if ((this.rules[i].group ?? null) === (group ?? null)) return;
    const next = { ...this.rules[i], group };
    this.#replaceRule(i, next);
    this.#change([() => this.#api.updateRule(next)]);
  }

  // ---- suggestions and templates ----
  async scan(): Promise<void> {
    this.scanning = true;
    try {
      const list = await this.#api.analyzePatterns();
      if (this.#disposed) return;
      this.suggestions = Array.isArray(list) ? list : [];
      this.scanned = true;
    } catch (e) {
      if (!this.#disposed) this.#toast(messageOf(e), 'error', { engine: e instanceof EngineDownError });
    } finally {
      this.scanning = false;
    }
  }
  dismiss(s: Suggestion): void {
    this.dismissed = new Set([...this.dismissed, s.signature]);
  }
  accept(s: Suggestion): void {
    this.waitingNote = null;
    this.accepting = s.signature;
    // Created under the name its card shows, in the page's language.
    this.editing = { ...s.rule, name: suggestionName(s, (key, values) => formatMessage(key, { values })) };
  }
  /** The editor closed without saving: a suggestion it held comes back. */
  editorClosed(): void {
    this.editing = null;
    this.accepting = null;
  }
  /**
   * A rule made from a suggestion that had files waiting: a rule acts on
   * files that arrive from now on, so those stay unless it is run on them.
   */
  waitingNote = $state.raw<{ name: string; count: number } | null>(null);

  /** The rule the note speaks of: the engine appends a new rule, so the last one of that name. */
  readonly waitingRule = $derived.by(() => {
    const name = this.waitingNote?.name;
    return name === undefined ? null : (this.rules.findLast((r) => r.name === name) ?? null);
  });

  /** The editor saved its rule: a suggestion it held is done with. */
  editorSaved(saved?: Rule): void {
    if (this.accepting !== null) {
      const s = this.suggestions.find((x) => x.signature === this.accepting);
      if (saved && s && s.miss_count > 0) this.waitingNote = { name: saved.name, count: s.miss_count };
      this.dismissed = new Set([...this.dismissed, this.accepting]);
    }
    this.accepting = null;
    this.editing = null;
    void this.reload();
  }
  /** Where the user's own folders are asked (the desktop program's path service; tests give their own). */
  folderService: PathService | null = inDesktopShell() ? pathApi : null;

  /** The folders the templates file into, as the desktop names them; asked when the menu opens. */
  templateFolders = $state<TemplateFolders>({});

  // The folders the desktop names (localised ones included); without them
  // the names stay relative to the home folder, as the engine reads them.
  private async gatherTemplateFolders(): Promise<TemplateFolders> {
    const gathered = await gatherFolders(this.folderService);
    const { documents, pictures } = gathered.folders;
    return gathered.source === 'system'
      ? { documents, pictures, screenshots: gathered.join(pictures, formatMessage('templates.screenshots.folder')) }
      : {};
  }

  /** Opens or closes the template menu; its texts name the folders the templates file into. */
  async toggleTemplateMenu(): Promise<void> {
    this.templateMenuOpen = !this.templateMenuOpen;
    if (this.templateMenuOpen) this.templateFolders = await this.gatherTemplateFolders();
  }

  async useTemplate(id: string): Promise<void> {
    this.templateMenuOpen = false;
    const tpl = starterTemplates.find((x) => x.id === id);
    if (!tpl) return;
    this.editing = tpl.make(formatMessage(`templates.${id}.name`), await this.gatherTemplateFolders());
  }
  newRule(): void {
    this.editing = newRule();
  }
}
