// The five starter rules of the "From template" menu. They only open the
// editor; nothing is stored until the user saves there.
import type { ActionSpec, ConditionNode, Rule } from '../types/records';
import { pathJoin } from '../gallery/recipes';

/** The user's own folders, where the desktop names them (a German desktop's documents are ~/Dokumente). */
export interface TemplateFolders {
  documents?: string;
  pictures?: string;
  /** The screenshots folder inside `pictures`, named in the user's language as the desktop does. */
  screenshots?: string;
}

export interface StarterTemplate {
  /** Also the key of the catalogue texts templates.<id>.name and templates.<id>.desc. */
  id: string;
  make: (name: string, folders?: TemplateFolders) => Rule;
}

function base(name: string, condition: ConditionNode, actions: ActionSpec[]): Rule {
  return {
    id: '',
    name,
    enabled: true,
    group: null,
    watch: { folders: [''], recursive: false },
    // On arrival only: moving a file on every change can catch it mid-write
    // (the half-hourly sweep still finds files that arrived unseen).
    triggers: ['Created'],
    schedule_secs: 1800,
    schedule_at: null,
    system_triggers: [],
    active_window: null,
    condition,
    actions,
    continue_matching: false,
    shadow: false
  };
}

const place = (folder: string | null, name: string | null = null): ActionSpec => ({
  type: 'Place',
  folder,
  name,
  keep_original: false,
  with_companions: [],
  conflict: 'rename'
});

const nameTest = (op: 'StartsWith' | 'Contains', value: string): ConditionNode => ({
  type: 'Text',
  target: 'Name',
  op,
  value,
  case_sensitive: false,
  negate: false
});

export const starterTemplates: readonly StarterTemplate[] = [
  {
    id: 'documents',
    // Into the user's own documents folder, never a second English-named one beside it.
    make: (name, folders = {}) =>
      base(name, { type: 'FileType', any_of: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx'], negate: false }, [
        place(folders.documents || 'Documents')
      ])
  },
  {
    id: 'photos',
    // The user's own pictures folder is where photos live (a German desktop's ~/Bilder).
    make: (name, folders = {}) =>
      base(name, { type: 'FileType', any_of: ['jpg', 'jpeg', 'png', 'heic', 'tiff', 'raw'], negate: false }, [
        place(folders.pictures ? pathJoin(folders.pictures, '{year}', '{month}') : 'Photos/{year}/{month}')
      ])
  },
  {
    id: 'screenshots',
    make: (name, folders = {}) =>
      base(name, { type: 'Any', nodes: [nameTest('StartsWith', 'Screenshot'), nameTest('Contains', 'screen shot')] }, [
        place(null, 'screenshot-{datetime}.{ext}'),
        place(folders.screenshots || 'Screenshots')
      ])
  },
  {
    id: 'archives',
    make: (name) => base(name, { type: 'FileType', any_of: ['zip'], negate: false }, [{ type: 'Extract', to: null }])
  },
  {
    id: 'archiveOld',
    make: (name) => base(name, { type: 'Age', op: 'OlderThan', seconds: 2_592_000 }, [place('_archive')])
  }
];

/**
 * Where a template files what it takes (its first destination folder), as a
 * path from the home folder where the template names it relative to it; null
 * for a template that files nothing into a folder.
 */
export function templateFolder(tpl: StarterTemplate, folders: TemplateFolders = {}): string | null {
  for (const a of tpl.make('', folders).actions)
    if (a.type === 'Place' && a.folder) return a.folder.startsWith('/') || a.folder.startsWith('~') ? a.folder : `~/${a.folder}`;
  return null;
}
