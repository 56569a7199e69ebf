import { afterAll, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n/index.svelte';
import { RulesList, listPieces, type RulesApi } from './RulesList.svelte';
import type { Rule } from '../types/records';
import { ruleFixture } from '../../../tests/fixtures/rule.mjs';

const rule = (id: string, patch: Partial<Rule> = {}) => ruleFixture({ id, name: `Rule ${id}`, ...patch });

/** A background program that applies the rule requests, refusing the types in `refuse`. */
function fakeDaemon(initial: Rule[]) {
  let rules = initial.map((r) => ({ ...r }));
  const sent: string[] = [];
  const refuse = new Set<string>();
  const act = (type: string, apply: () => void): Promise<never> => {
    sent.push(type);
    if (refuse.has(type)) return Promise.reject(new Error(`${type} refused`));
    apply();
    return Promise.resolve({ type: 'Ok' } as never);
  };
  const api: RulesApi = {
    listRules: vi.fn(async () => rules.map((r) => ({ ...r }))),
    setEnabled: (id, enabled) => act('SetRuleEnabled', () => (rules = rules.map((r) => (r.id === id ? { ...r, enabled } : r)))),
    updateRule: (next) => act('UpdateRule', () => (rules = rules.map((r) => (r.id === next.id ? { ...next } : r)))),
    deleteRule: (id) => act('DeleteRule', () => (rules = rules.filter((r) => r.id !== id))),
    reorderRules: (ids) => act('ReorderRules', () => (rules = ids.map((id) => rules.find((r) => r.id === id)!))),
    analyzePatterns: vi.fn(async () => [])
  };
  return { api, sent, refuse, stored: () => rules };
}

async function loaded(rules: Rule[]) {
  const daemon = fakeDaemon(rules);
  const toasts: string[] = [];
  const list = new RulesList({ api: daemon.api, toast: (text) => toasts.push(text) });
  await list.reload();
  return { list, daemon, toasts };
}
const settle = () => new Promise((r) => setTimeout(r, 0));
const ids = (list: RulesList) => list.rules.map((r) => `${r.id}:${r.group ?? '-'}`);

describe('RulesList: groups and moves', () => {
  it('a drop on a row of another group moves the rule there: its group first, then the order', async () => {
    const { list, daemon } = await loaded([rule('a', { group: 'Work' }), rule('b', { group: 'Work' }), rule('c', { group: 'Home' })]);
    expect(list.sections.map((s) => s.key)).toEqual(['Work', 'Home']);
    list.dragSource = 0;
    list.dropSide = 'below';
    list.dropOnRow(2);
    expect(ids(list)).toEqual(['b:Work', 'c:Home', 'a:Home']);
    await settle();
    expect(daemon.sent).toEqual(['UpdateRule', 'ReorderRules']);
    expect(daemon.stored().map((r) => `${r.id}:${r.group ?? '-'}`)).toEqual(['b:Work', 'c:Home', 'a:Home']);
    expect(list.dragSource).toBe(-1);
  });

  it('a refused move goes back to what the background program said and asks again', async () => {
    const { list, daemon, toasts } = await loaded([rule('a'), rule('b'), rule('c')]);
    daemon.refuse.add('ReorderRules');
    expect(list.moveBy(0, 1)).toBe(true);
    expect(ids(list)).toEqual(['b:-', 'a:-', 'c:-']);
    await settle();
    await settle();
    expect(ids(list)).toEqual(['a:-', 'b:-', 'c:-']);
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toContain('ReorderRules refused');
    expect(daemon.api.listRules).toHaveBeenCalledTimes(2);
    expect(list.moveBy(0, -1)).toBe(false);
  });

  it('renaming a group moves every rule of it; deleting it ungroups them', async () => {
    const { list, daemon } = await loaded([rule('a', { group: 'Work' }), rule('b'), rule('c', { group: 'Work' })]);
    list.startGroupEdit('Work');
    list.groupText = '  Office ';
    list.commitGroupEdit('Work');
    expect(ids(list)).toEqual(['a:Office', 'b:-', 'c:Office']);
    await settle();
    expect(daemon.sent).toEqual(['UpdateRule', 'UpdateRule']);
    list.setGroupOfAll('Office', null);
    expect(ids(list)).toEqual(['a:-', 'b:-', 'c:-']);
    expect(list.grouped).toBe(false);
  });

  it('a rule dropped on a new-group zone takes the typed name, or goes back to its group without one', async () => {
    const { list } = await loaded([rule('a', { group: 'Work' }), rule('b', { group: 'Work' })]);
    list.dragSource = 1;
    list.dropOnZone(2);
    expect(list.newGroupDraft).toEqual({ ruleId: 'b', previous: 'Work' });
    await settle();
    list.draftText = '   ';
    list.finishDraft(true);
    expect(ids(list)).toEqual(['a:Work', 'b:Work']);
    list.dragSource = 1;
    list.dropOnZone(2);
    await settle();
    list.draftText = 'Later';
    list.finishDraft(true);
    expect(ids(list)).toEqual(['a:Work', 'b:Later']);
  });
});

describe('RulesList: loading and filters', () => {
  it('drops a list answer that predates a change on its way, and asks again after it', async () => {
    const daemon = fakeDaemon([rule('a'), rule('b')]);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = daemon.api.listRules;
    const stale = [rule('a'), rule('b')];
    daemon.api.listRules = vi.fn(async () => {
      if ((daemon.api.listRules as ReturnType<typeof vi.fn>).mock.calls.length === 1) {
        await gate;
        return stale;
      }
      return first();
    });
    const list = new RulesList({ api: daemon.api, toast: () => {} });
    const loading = list.reload();
    list.rules = await first();
    list.startRename(list.rules[0]);
    list.renameText = 'Renamed';
    list.commitRename('a');
    release();
    await loading;
    // The old answer never shows, not even for a moment.
    expect(list.rules.map((r) => r.name)).toEqual(['Renamed', 'Rule b']);
    await settle();
    await settle();
    expect(list.rules.map((r) => r.name)).toEqual(['Renamed', 'Rule b']);
  });

  it('shows only what the filters let through, in sections', async () => {
    const { list } = await loaded([rule('a', { group: 'Work', enabled: false }), rule('b'), rule('c', { group: 'Work' })]);
    expect(list.shownCount).toBe(3);
    list.filters.status = 'disabled';
    expect(list.filterCount).toBe(1);
    expect(list.sections.flatMap((s) => s.items.map((i) => i.rule.id))).toEqual(['a']);
    list.filters.status = 'enabled';
    expect(list.sections.map((s) => [s.key, s.items.map((i) => i.index)])).toEqual([
      [' ungrouped', [1]],
      ['Work', [2]]
    ]);
  });
});

describe('RulesList: the lines drawn', () => {
  const sections = [
    { key: ' ungrouped', items: [{ rule: rule('a'), index: 0 }] },
    {
      key: 'Work',
      items: [
        { rule: rule('b'), index: 1 },
        { rule: rule('c'), index: 2 }
      ]
    }
  ];
  it.each<[string, boolean, string[], boolean, string[]]>([
    ['flat', false, [], false, ['a', 'b', 'c']],
    ['flat, dragging', false, [], true, ['zone:0', 'a', 'b', 'c', 'zone:3']],
    ['grouped', true, [], false, ['head: ungrouped', 'a', 'head:Work', 'b', 'c']],
    ['grouped, Work folded', true, ['Work'], false, ['head: ungrouped', 'a', 'head:Work']],
    ['grouped, dragging', true, ['Work'], true, ['zone:0', 'head: ungrouped', 'a', 'zone:1', 'head:Work', 'zone:3']]
  ])('%s', (_, grouped, folded, dragging, want) => {
    expect(listPieces(sections, grouped, (k) => folded.includes(k), dragging, 3).map((p) => p.key)).toEqual(want);
  });

  it('keeps the loading state until the first answer, and not after a failed one', async () => {
    const daemon = fakeDaemon([rule('a')]);
    const real = daemon.api.listRules;
    daemon.api.listRules = vi.fn(async () => {
      throw new Error('unreachable');
    });
    const list = new RulesList({ api: daemon.api, toast: () => {} });
    expect(list.answered).toBe(false);
    await list.reload();
    // The first attempt is over (the empty list shows) but there is no count yet.
    expect([list.loading, list.answered]).toEqual([false, false]);
    daemon.api.listRules = real;
    await list.reload();
    expect([list.loading, list.answered, list.rules.length]).toEqual([false, true, 1]);
  });

  it('a search follows a renamed rule (the text compared is never stale)', async () => {
    const { list } = await loaded([rule('a', { name: 'Invoices' }), rule('b', { name: 'Photos' })]);
    list.filters.search = 'INVO';
    expect(list.sections.flatMap((s) => s.items.map((i) => i.rule.id))).toEqual(['a']);
    list.startRename(list.rules[1]);
    list.renameText = 'Old invoices';
    list.commitRename('b');
    expect(list.sections.flatMap((s) => s.items.map((i) => i.rule.id))).toEqual(['a', 'b']);
  });
});

// A German desktop's documents folder is ~/Dokumente: the template files
// there, never into a second, English-named folder beside it.
describe('RulesList: templates take the user’s own folders', () => {
  const german = {
    home: '/home/anna',
    downloads: '/home/anna/Downloads',
    desktop: '/home/anna/Schreibtisch',
    documents: '/home/anna/Dokumente',
    pictures: '/home/anna/Bilder',
    music: '/home/anna/Musik',
    videos: '/home/anna/Videos'
  };
  const place = (folder: string | null, name: string | null = null) => ({
    type: 'Place',
    folder,
    name,
    keep_original: false,
    with_companions: [],
    conflict: 'rename'
  });
  const desktop = { userFolders: async () => german, homeDir: async () => '/home/anna' };
  afterAll(() => setLanguage('en'));
  it.each([
    ['a German desktop', 'documents', desktop, [place('/home/anna/Dokumente')]],
    ['a German desktop', 'photos', desktop, [place('/home/anna/Bilder/{year}/{month}')]],
    // The screenshots folder inside the pictures, named as the desktop names it in German.
    ['a German desktop', 'screenshots', desktop, [place(null, 'screenshot-{datetime}.{ext}'), place('/home/anna/Bilder/Bildschirmfotos')]],
    // Without the desktop's names: relative to home, as the engine reads it.
    ['no path service', 'documents', null, [place('Documents')]],
    ['no path service', 'photos', null, [place('Photos/{year}/{month}')]],
    ['no path service', 'screenshots', null, [place(null, 'screenshot-{datetime}.{ext}'), place('Screenshots')]]
  ] as const)('%s: %s', async (_name, id, service, actions) => {
    await setLanguage('de');
    const { list } = await loaded([]);
    list.folderService = service;
    await list.useTemplate(id);
    expect(list.editing?.actions).toEqual(actions);
  });
});
