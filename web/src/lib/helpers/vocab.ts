// Ordered identifier lists of the rule model; labels come from the catalogue
// under the key prefix given beside each list.
import type { Platform } from './platform';
import { currentOs, tagsSupported } from './platform';

export const triggerKinds = ['Created', 'Modified', 'Deleted', 'Renamed'] as const;
export const systemTriggerKinds = ['OnLogin', 'OnAppLaunch', 'OnScreenshot', 'OnNetworkChange', 'OnDriveInsert', 'OnClipboard'] as const;
export const textOperators = ['Is', 'StartsWith', 'EndsWith', 'Contains', 'Matches'] as const;
export const ageOperators = ['OlderThan', 'WithinLast'] as const;
export const dateOperators = ['On', 'After', 'Before'] as const;
export const clipboardContentKinds = ['Auto', 'Image', 'Contents', 'Path', 'PathText'] as const;
export const conditionFields = [
  'FileType',
  'Name',
  'Contents',
  'Size',
  'Dimensions',
  'Age',
  'Date',
  'Duplicate',
  'Gps',
  'InUse',
  'Kind'
] as const;
export const actionChoices = [
  'Move',
  'Copy',
  'Rename',
  'Link',
  'Delete',
  'MakeDir',
  'RemoveEmptyDirs',
  'Extract',
  'Convert',
  'CopyToClipboard',
  'RunScript',
  'Tag',
  'Notify'
] as const;

export type ActionChoice = (typeof actionChoices)[number];

export function actionLabelKey(choice: ActionChoice, platform: Platform = currentOs()): string {
  if (choice === 'Link' && platform === 'windows') return 'vocab.action.LinkWin';
  return `vocab.action.${choice}`;
}

export function actionAvailable(choice: ActionChoice, platform: Platform = currentOs()): boolean {
  return !(choice === 'Tag' && !tagsSupported(platform));
}
