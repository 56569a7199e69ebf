// The rule that the New rule buttons open.
import type { Rule } from '../types/records';
import { defaultAction, defaultCondition } from './model';

export function newRule(): Rule {
  return {
    id: '',
    name: '',
    enabled: true,
    group: null,
    watch: { folders: [''], recursive: false },
    triggers: ['Created'],
    schedule_secs: null,
    schedule_at: null,
    system_triggers: [],
    active_window: null,
    condition: { type: 'All', nodes: [defaultCondition('FileType')] },
    actions: [defaultAction('Move')],
    continue_matching: false,
    shadow: false
  };
}
