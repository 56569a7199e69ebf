// The records the page exchanges with the background program, as JSON.
// Checked against the background program's record descriptions (records.test.ts).
// 'Unknown' is what the background program reads a name of a newer version as.
export type TriggerKind = 'Created' | 'Modified' | 'Deleted' | 'Renamed' | 'Unknown';
export type SystemTrigger = 'OnLogin' | 'OnAppLaunch' | 'OnScreenshot' | 'OnNetworkChange' | 'OnDriveInsert' | 'OnClipboard' | 'Unknown';
export type ConflictPolicy = 'overwrite' | 'rename' | 'skip';
export type ClipboardContent = 'Auto' | 'Path' | 'PathText' | 'Contents' | 'Image' | 'Unknown';

export interface TimeWindow {
  start_min: number;
  end_min: number;
  days: number[];
}

export type ConditionNode =
  | { type: 'All'; nodes: ConditionNode[] }
  | { type: 'Any'; nodes: ConditionNode[] }
  | { type: 'Not'; node: ConditionNode }
  | { type: 'Always' }
  | {
      type: 'Text';
      target: 'Name' | 'Contents';
      op: 'Is' | 'StartsWith' | 'EndsWith' | 'Contains' | 'Matches';
      value: string;
      case_sensitive: boolean;
      negate: boolean;
      capture_as?: string | null;
    }
  | { type: 'FileType'; any_of: string[]; negate: boolean }
  | { type: 'Size'; min_bytes: number | null; max_bytes: number | null }
  | { type: 'Age'; op: 'OlderThan' | 'WithinLast'; seconds: number }
  | { type: 'Date'; op: 'On' | 'After' | 'Before'; date: string }
  | { type: 'Duplicate'; folder: string }
  | { type: 'Kind'; is_dir: boolean }
  | { type: 'Dimensions'; min_w: number | null; max_w: number | null; min_h: number | null; max_h: number | null }
  | { type: 'Gps'; present: boolean }
  | { type: 'InUse'; negate: boolean }
  | { type: 'Unknown'; [k: string]: unknown };

export type ActionSpec =
  | {
      type: 'Place';
      folder: string | null;
      name: string | null;
      keep_original: boolean;
      with_companions: string[];
      conflict: ConflictPolicy;
    }
  | { type: 'Delete' }
  | { type: 'MakeDir'; path: string }
  | { type: 'Extract'; to: string | null }
  | { type: 'Convert'; to_format: string }
  | { type: 'RunScript'; program: string; args: string[]; capture_output: boolean }
  | { type: 'RemoveEmptyDirs'; path: string }
  | { type: 'Tag'; tags: string[] }
  | { type: 'CopyToClipboard'; content: ClipboardContent }
  | { type: 'Notify'; title: string; body: string }
  | { type: 'Link'; folder: string | null; name: string | null; symbolic: boolean; conflict: ConflictPolicy }
  | { type: 'Unknown'; [k: string]: unknown };

export interface Rule {
  id: string;
  name: string;
  enabled: boolean;
  group?: string | null;
  watch: { folders: string[]; recursive: boolean };
  triggers: TriggerKind[];
  schedule_secs: number | null;
  schedule_at: string | null;
  system_triggers: SystemTrigger[];
  active_window: TimeWindow | null;
  condition: ConditionNode;
  actions: ActionSpec[];
  continue_matching: boolean;
  shadow: boolean;
}

// What a run had made at its end, kept with the Remove that takes it back.
export interface Made {
  until_ns: number;
  size: number;
  mtime_ns: number;
  tree?: string | null;
  content?: string | null;
}
// What a run moved, as it stood where the run left it, kept with the Move
// that puts it back.
export interface EntryId {
  dev: number;
  ino: number;
}
export interface Moved {
  until_ns: number;
  dev: number;
  ino: number;
  size: number;
  mtime_ns: number;
  from_dir?: EntryId | null;
  to_dir?: EntryId | null;
  content?: string | null;
}
export type UndoOp =
  | { type: 'Move'; from: string; to: string; moved?: Moved | null }
  | { type: 'Remove'; path: string; made?: Made | null }
  | { type: 'Untag'; path: string; tags: string[] }
  | { type: 'Batch'; ops: UndoOp[] }
  | { type: 'None' };
export interface ActionRecord {
  action: string;
  from: string | null;
  to: string | null;
  undo: UndoOp;
}
export interface HistoryEntry {
  run_id: string;
  batch_id?: string;
  rule_id: string;
  rule_name: string;
  file: string;
  at_unix: number;
  status: 'ok' | 'error';
  error: string | null;
  undone: boolean;
  simulated: boolean;
  tags: string[];
  records: ActionRecord[];
  /**
   * The keys below are only in a history answer that asked for them
   * (`undo_details`), and left out (or null) when they say nothing.
   *
   * For a run not yet undone: what keeps its undo from going through whole
   * as things stand now, each part as an undo would report it.
   */
  undo_snags?: UndoSnag[] | null;
  /** With `undo_snags`: the rest of the run would still go back. */
  undo_partial?: boolean | null;
  /** What an undo of the run left where it was, and why. */
  not_put_back?: UndoSnag[] | null;
  /** The file the run left at its destination is no longer there. */
  destination_gone?: boolean | null;
  /** For a run of a batch: how many runs the batch holds in the whole history (the limit may cut it). */
  batch_runs?: number | null;
}

/**
 * A part of a run an undo did not put back. `reason`: "gone" (deleted or
 * moved since), "trash_emptied", "unknown_folder", and for what the run made
 * and the user has made theirs since "changed", "link", "too_large" (these
 * are settled: trying again would not put them back), "history" (nothing was touched:
 * the history cannot be written), "failed" (a passing failure: try again),
 * "unreadable".
 */
export interface UndoSnag {
  run_id: string;
  file: string;
  reason: string;
  settled: boolean;
}

/** What an undo that fell short did, carried by its error answer. */
export interface UndoReport {
  undone: number;
  snags: UndoSnag[];
}

/** Files whose runs found no room on their destination's disk, waiting in one folder (null: not known). */
export interface RoomWait {
  folder: string | null;
  files: number;
}

/** A rule held back from acting by itself (its preview is open, it runs by hand, or a client asked so), since when. */
export interface HeldRule {
  id: string;
  since_unix: number;
}

export interface DaemonStatus {
  version: string;
  uptime_secs: number;
  watchers_active: number;
  rules_total: number;
  rules_enabled: number;
  paused: boolean;
  // Why rules hold although not paused (history or the operation journal cannot be
  // written); left out (or null, from older programs) while they act.
  held?: string | null;
  // Files waiting for room on their destination's disk, each filed once there is
  // room, by folder; left out while none waits.
  waiting_for_room?: RoomWait[] | null;
  // The rules came back in another state than the user last set (the settings file
  // could not take it): whether that was paused; left out otherwise.
  last_asked_paused?: boolean | null;
  // The rules held now; left out while none is.
  held_rules?: HeldRule[] | null;
}

export interface PlanStep {
  file: string;
  action: string;
  description: string;
  from: string | null;
  to: string | null;
  skipped: boolean;
}
export interface Plan {
  steps: PlanStep[];
  capped: boolean;
}
export interface MatchCheck {
  path: string;
  matched: boolean;
  steps: PlanStep[];
  ignored: boolean;
  exists: boolean;
}
export interface Suggestion {
  signature: string;
  regex: string;
  dest: string;
  rule: Rule;
  support: number;
  miss_count: number;
  samples: string[];
  confidence: number;
}
export interface TrashItem {
  name: string;
  bytes: number;
  at_unix: number;
}
export interface TrashStats {
  items: number;
  bytes: number;
  path: string;
}
export interface TrashConfig {
  max_age_days: number;
  max_bytes: number;
}
export interface Stats {
  total_runs: number;
  total_bytes: number;
  undone: number;
  errors: number;
  simulated: number;
  total_batches: number;
  by_rule: { rule_id: string; rule_name: string; runs: number; bytes: number; simulated: number }[];
  by_day: { day_unix: number; runs: number; bytes: number }[];
  by_month: { month: string; runs: number; bytes: number }[];
  recent_failures: { rule_name: string; error: string; file: string; at_unix: number }[];
  by_action: { action: string; count: number }[];
  by_filetype: { ext: string; count: number }[];
  by_tag: { tag: string; count: number }[];
}

export type DaemonEvent =
  | { type: 'Acted'; data: { rule_name: string; file: string; ok: boolean; simulated: boolean; batch_id: string } }
  | { type: 'RulesChanged'; data?: undefined }
  | { type: 'StatusChanged'; data?: undefined }
  | { type: 'Notify'; data: { title: string; body: string } }
  | { type: 'RunStarted'; data: { run_id: string; rule_name: string } }
  | { type: 'RunProgress'; data: { run_id: string; done: number } }
  | { type: 'RunFinished'; data: { run_id: string; count: number; cancelled: boolean } };

export interface DaemonResponse {
  type: string;
  data?: unknown;
}

type NoFields = Record<never, never>;
/** Each request the page sends: its fields, and what the answer's "data" holds. */
export interface DaemonRequests {
  Status: { fields: NoFields; data: DaemonStatus };
  ListRules: { fields: NoFields; data: Rule[] };
  AnalyzePatterns: { fields: NoFields; data: Suggestion[] };
  CreateRule: { fields: { rule: Rule }; data: undefined };
  InstallGalleryRule: { fields: { gallery_id: string; rule: Rule }; data: undefined };
  GalleryInstalled: { fields: NoFields; data: string[] };
  UpdateRule: { fields: { rule: Rule }; data: undefined };
  DeleteRule: { fields: { id: string }; data: undefined };
  SetRuleEnabled: { fields: { id: string; enabled: boolean }; data: undefined };
  ReorderRules: { fields: { ids: string[] }; data: undefined };
  DryRun: { fields: { id: string }; data: Plan };
  CheckMatches: { fields: { rule: Rule; paths: string[] }; data: MatchCheck[] };
  TraceRule: { fields: { rule: Rule; sample: string }; data: Plan };
  RunRuleNow: { fields: { id: string; enable_after?: boolean | null }; data: { run_id: string } };
  CancelRun: { fields: { run_id: string }; data: undefined };
  HoldRule: { fields: { id: string; held: boolean }; data: undefined };
  GetStats: { fields: NoFields; data: Stats };
  GetHistory: { fields: { limit: number; undo_details?: boolean | null }; data: HistoryEntry[] };
  Undo: { fields: { run_id: string }; data: undefined };
  UndoBatch: { fields: { batch_id: string }; data: undefined };
  UndoSince: { fields: { since_unix: number }; data: { count: number } };
  CountUndoable: { fields: { since_unix: number }; data: { count: number } };
  SetPaused: { fields: { paused: boolean }; data: undefined };
  EmptyTrash: { fields: NoFields; data: undefined };
  TrashStats: { fields: NoFields; data: TrashStats };
  TrashList: { fields: NoFields; data: TrashItem[] };
  GetTrashConfig: { fields: NoFields; data: TrashConfig };
  SetTrashConfig: { fields: { config: TrashConfig }; data: undefined };
  BackupData: { fields: { label: string }; data: undefined };
  GetIgnoreGlobs: { fields: NoFields; data: string[] };
  SetIgnoreGlobs: { fields: { globs: string[] }; data: undefined };
}
export type DaemonRequestType = keyof DaemonRequests;
/** One request to the background program: its "type" and that type's fields side by side. */
export type DaemonRequest = { [T in DaemonRequestType]: { type: T } & DaemonRequests[T]['fields'] }[DaemonRequestType];
