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
    setEnabled: vi.fn(async (id: string, enabled: boolean) => void sent.push(['enable', { ...ruleFixture({ id }), enabled }])),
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

describe('RuleDraft: Run now holds the rule switched off while its preview is open', () => {
  it('sends an enabled rule switched off, keeps it on in the draft, and Save rule switches it on', async () => {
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

  it('Run in the preview ends the hold (the rule goes on after its run); a rule the user had off is not held', async () => {
    const { api } = fakeApi();
    const on = draftOf(ruleFixture({ enabled: true }), api);
    await on.runNow();
    on.ranFromPreview();
    expect(on.heldOff).toBe(false);
    const off = draftOf(ruleFixture({ enabled: false }), api);
    await off.runNow();
    expect(off.heldOff).toBe(false);
    expect(off.previewRule?.enabled).toBe(false);
  });
});

describe('RuleDraft: a preview closed without Run leaves every rule as it was', () => {
  const steps = (sent: [string, Rule][]) => sent.map(([kind, r]) => [kind, r.enabled]);

  it('switches a rule that was on on again, as Run now saved it; a Run leaves that to the engine', async () => {
    const { api, sent } = fakeApi();
    const d = draftOf(ruleFixture({ id: 'r1', enabled: true }), api);
    await d.runNow();
    await d.closePreview();
    expect(steps(sent)).toEqual([
      ['update', false],
      ['enable', true]
    ]);
    expect(sent[1][1].id).toBe('r1');
    expect(d.heldOff).toBe(false);
    expect(d.previewRule).toBeNull();

    // Escape closes the preview the same way.
    await d.runNow();
    expect(d.escape()).toBe(false);
    await vi.waitFor(() => expect(steps(sent)).toHaveLength(4));
    expect(steps(sent).slice(2)).toEqual([
      ['update', false],
      ['enable', true]
    ]);

    await d.runNow();
    d.ranFromPreview();
    await d.closePreview();
    expect(steps(sent).slice(4)).toEqual([['update', false]]);
  });

  it('leaves a rule Run now created, and one the user had off, switched off', async () => {
    const { api, sent } = fakeApi();
    const created = draftOf(ruleFixture({ id: '', enabled: true }), api);
    await created.runNow();
    await created.closePreview();
    await created.runNow();
    await created.closePreview();
    expect(created.heldOff).toBe(true);
    const off = draftOf(ruleFixture({ id: 'r2', enabled: false }), api);
    await off.runNow();
    await off.closePreview();
    expect(steps(sent)).toEqual([
      ['create', false],
      ['update', false],
      ['update', false]
    ]);
  });

  it('says so when the rule cannot be switched on again, and keeps saying it is off', async () => {
    const { api } = fakeApi({
      setEnabled: async () => {
        throw 'could not reach daemon';
      }
    });
    const d = draftOf(ruleFixture({ id: 'r3', enabled: true }), api);
    await d.runNow();
    await d.closePreview();
    expect(d.errorText).toBe('could not reach daemon');
    expect(d.heldOff).toBe(true);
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
