// The one line under each action in the rule editor's action list.
import type { ActionSpec } from '../types/records';
import { formatMessage } from '../i18n/index.svelte';
import { baseName } from '../helpers/paths';
import { clipboardContentKinds } from '../helpers/vocab';
import { actionChoice } from './model';

/** The one line under an action in the editor's action list. */
export function actionSummary(a: ActionSpec): string {
  const c = actionChoice(a);
  const or = (s: string | null | undefined) => (s ? s : '…');
  switch (a.type) {
    case 'Place':
      return c === 'Rename' ? or(a.name) : or(a.folder);
    case 'Link':
      return or(a.folder);
    case 'MakeDir':
    case 'RemoveEmptyDirs':
      return or(a.path);
    case 'Extract':
      return a.to ? a.to : formatMessage('editor.extractPlaceholder');
    case 'Convert':
      return `→ ${a.to_format}`;
    case 'Tag':
      return a.tags.length ? a.tags.join(', ') : '…';
    case 'RunScript':
      return a.program ? baseName(a.program) : '…';
    case 'CopyToClipboard':
      return (clipboardContentKinds as readonly string[]).includes(a.content) ? formatMessage(`vocab.clip.${a.content}`) : a.content;
    case 'Notify':
      return or(a.title);
    case 'Delete':
      return formatMessage('editor.deleteDesc');
    default:
      return '';
  }
}
