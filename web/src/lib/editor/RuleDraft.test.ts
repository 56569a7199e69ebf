import { describe, expect, it, vi } from 'vitest';
import { RuleDraft, type DraftApi } from './RuleDraft.svelte';
import type { Rule } from '../types/records';
import { ruleFixture } from '../../../tests/fixtures/rule.mjs';

function fakeApi(over: Partial<Record<keyof DraftApi, (...args: never[]) => Promise<unknown>>> = {}) {
  const sent: [string, Rule][] = [];
  const api = {
    createRule: vi.fn(async (rule: Rule) => void sent.push(['create', rule])),
    updateRule: vi.fn(async (rule: Rule) => void sent.push(['update', rule])),
    traceRule: vi.fn(async () => ({ steps: [], capped: false })),
    holdRule: vi.fn(async (id: string, held: boolean) => void sent.push([held ? 'hold' : 'release', ruleFixture({ id })])),
    ...over
  } as unknown as DraftApi;
  return { api, sent };
}

const draftOf = (rule: Rule, api: DraftApi) => new RuleDraft(rule, { platform: 'linux', api });

describe('RuleDraft: the rule as sent', () => {
  it('names a blank name, drops blank folder rows and applies the schedule and quiet hours', () => {
    const d = draftOf(ruleFixture({ name: '  ' }), fakeApi().api);
    d.addFolder();
    d.setMode('every');
    d.sched.number = 2;
    d.sched.unit = 'hr';
    d.toggleWindow();
    const sent = d.prepare();
    expect(sent.name).toBe('New rule');
    expect(sent.watch.folders).toEqual(['/home/ann/Downloads']);
    expect(sent.schedule_secs).toBe(7200);
    expect(sent.active_window).not.toBeNull();
  });

  it('is clean as opened, dirty after a change and clean again when the change is undone', () => {
    const d = draftOf(ruleFixture(), fakeApi().api);
    expect(d.dirty()).toBe(false);
    d.toggleTrigger('Modified');
    expect(d.dirty()).toBe(true);
    d.toggleTrigger('Modified');
    expect(d.dirty()).toBe(false);
  });
});

describe('RuleDraft: checks and saving', () => {
  it('sends nothing while a problem blocks saving, and shows the problem', async () => {
    const { api, sent } = fakeApi();
    const d = draftOf(ruleFixture({ triggers: [] }), api);
    expect(d.blocking?.key).toBe('editor.errNoTrigger');
    expect(d.red('when')).toBe(true);
    expect(await d.save()).toBe(false);
    expect(sent).toEqual([]);
    expect(d.errorText).not.toBe('');
    d.gotoProblem();
    expect(d.tab).toBe(0);
  });

  it('creates a new rule and updates a known one', async () => {
    const { api, sent } = fakeApi();
    expect(await draftOf(ruleFixture({ id: '' }), api).save()).toBe(true);
    expect(await draftOf(ruleFixture(), api).save()).toBe(true);
    expect(sent.map(([kind]) => kind)).toEqual(['create', 'update']);
  });

  it('after a Run now whose creation failed, Save still creates the rule (the id alone does not mean it exists)', async () => {
    let fail = true;
    const { api, sent } = fakeApi({
      createRule: async (rule: Rule) => {
        if (fail) throw new Error('refused');
        sent.push(['create', rule]);
      }
    } as never);
    const d = draftOf(ruleFixture({ id: '' }), api);
    await d.runNow();
    expect(d.errorText).toBe('Error: refused');
    expect(d.copy.id).not.toBe('');
    expect(d.previewRule).toBeNull();
    fail = false;
    expect(await d.save()).toBe(true);
    expect(sent.map(([kind, r]) => [kind, r.id])).toEqual([['create', d.copy.id]]);
  });

  it('Run now saves, opens the preview and makes the saved state the clean one', async () => {
    const { api, sent } = fakeApi();
    const d = draftOf(ruleFixture({ id: '' }), api);
    d.copy.name = 'Invoices';
    await d.runNow();
    expect(sent.map(([kind]) => kind)).toEqual(['create']);
    expect(d.previewRule?.name).toBe('Invoices');
    expect(d.existsOnDaemon).toBe(true);
    expect(d.dirty()).toBe(false);
    await d.runNow();
    expect(sent.map(([kind]) => kind)).toEqual(['create', 'update']);
  });
});

describe('RuleDraft: Run now on a rule it creates saves it switched off', () => {
  it('sends an enabled new rule switched off, keeps it on in the draft, and Save rule switches it on', async () => {
    const { api, sent } = fakeApi();
    const d = draftOf(ruleFixture({ id: '', enabled: true }), api);
    await d.runNow();
    expect(sent.map(([kind, r]) => [kind, r.enabled])).toEqual([['create', false]]);
    expect(d.previewRule?.enabled).toBe(false);
    expect(d.heldOff).toBe(true);
    expect(d.dirty()).toBe(false);
    expect(await d.save()).toBe(true);
    expect(sent.map(([kind, r]) => [kind, r.enabled])).toEqual([
      ['create', false],
      ['update', true]
    ]);
    expect(d.heldOff).toBe(false);
  });

  it('keeps it off through a closed preview and a second Run now; after Run the next Run now saves it as the user has it', async () => {
    const { api, sent } = fakeApi();
    const created = draftOf(ruleFixture({ id: '', enabled: true }), api);
    await created.runNow();
    created.closePreview();
    await created.runNow();
    created.closePreview();
    expect(created.heldOff).toBe(true);
    created.ranFromPreview();
    expect(created.heldOff).toBe(false);
    await created.runNow();
    expect(sent.map(([kind, r]) => [kind, r.enabled])).toEqual([
      ['create', false],
      ['update', false],
      ['hold', true],
      ['update', true]
    ]);
  });
});

describe('RuleDraft: Run now never changes what the user saved of a rule that exists', () => {
  const steps = (sent: [string, Rule][]) => sent.map(([kind, r]) => [kind, r.id, r.enabled]);

  it('asks the engine to hold the rule, then saves it as the user has it; closing the preview saves nothing', async () => {
    const { api, sent } = fakeApi();
    const d = draftOf(ruleFixture({ id: 'r1', enabled: true }), api);
    await d.runNow();
    expect(steps(sent)).toEqual([
      ['hold', 'r1', true],
      ['update', 'r1', true]
    ]);
    expect(d.previewRule?.enabled).toBe(true);
    expect(d.heldOff).toBe(false);
    d.closePreview();
    expect(d.previewRule).toBeNull();
    // Escape closes the preview the same way, and sends nothing either.
    await d.runNow();
    expect(d.escape()).toBe(false);
    expect(d.previewRule).toBeNull();
    expect(steps(sent)).toHaveLength(4);
  });

  it('holds nothing for a rule the user had off, and saves it off', async () => {
    const { api, sent } = fakeApi();
    const off = draftOf(ruleFixture({ id: 'r2', enabled: false }), api);
    await off.runNow();
    expect(steps(sent)).toEqual([['update', 'r2', false]]);
    expect(off.heldOff).toBe(false);
    expect(off.previewRule?.enabled).toBe(false);
  });

  it('gives the hold back when the save fails, and opens no preview', async () => {
    const { api, sent } = fakeApi({
      updateRule: async () => {
        throw new Error('failed to save settings: disk full');
      }
    });
    const d = draftOf(ruleFixture({ id: 'r3', enabled: true }), api);
    await d.runNow();
    expect(d.errorText).toBe('Error: failed to save settings: disk full');
    expect(d.previewRule).toBeNull();
    expect(steps(sent)).toEqual([
      ['hold', 'r3', true],
      ['release', 'r3', true]
    ]);
  });
});

describe('RuleDraft: Escape closes the innermost thing first', () => {
  it('preview, then a menu, then refuses while unsaved, then lets the editor close', () => {
    const d = draftOf(ruleFixture(), fakeApi().api);
    d.previewRule = ruleFixture();
    d.openAdd();
    expect(d.escape()).toBe(false);
    expect(d.previewRule).toBeNull();
    expect(d.addOpen).toBe(true);
    expect(d.escape()).toBe(false);
    expect(d.addOpen).toBe(false);
    d.copy.name = 'Changed';
    expect(d.escape()).toBe(false);
    expect(d.notice).not.toBe('');
    d.copy.name = 'Sort PDFs';
    expect(d.escape()).toBe(true);
  });
});

describe('RuleDraft: the action list', () => {
  const actions = (d: RuleDraft) => d.copy.actions.map((a) => a.type);

  it('keeps the selection on the same action through moves and removals', () => {
    const d = draftOf(ruleFixture(), fakeApi().api);
    d.openAdd();
    d.addFilter = 'notif';
    d.pickAdd(0);
    d.openAdd();
    d.addFilter = 'tag';
    d.pickAdd(0);
    expect(actions(d)).toEqual(['Place', 'Notify', 'Tag']);
    expect(d.selected).toBe(2);
    d.moveAction(2, 0);
    expect(actions(d)).toEqual(['Tag', 'Place', 'Notify']);
    expect(d.selected).toBe(0);
    d.selected = 2;
    d.removeAction(0);
    expect(d.selectedAction?.type).toBe('Notify');
    d.removeAction(1);
    expect(d.selected).toBe(0);
    d.removeAction(0);
    expect(d.selected).toBe(-1);
  });

  it('ignores moves out of range', () => {
    const d = draftOf(ruleFixture(), fakeApi().api);
    const before = JSON.stringify(d.copy.actions);
    d.moveAction(0, 5);
    d.moveAction(-1, 0);
    expect(JSON.stringify(d.copy.actions)).toBe(before);
  });
});
