// The rule that the New rule buttons open. A stand-in body until the editor's
// own defaults are built; the signature is final.
import type { Rule } from '../types/records';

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
    condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf'], negate: false }] },
    actions: [{ type: 'Place', folder: '', name: null, keep_original: false, with_companions: [], conflict: 'rename' }],
    continue_matching: false,
    shadow: false
  };
}
