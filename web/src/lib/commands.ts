// Every command the page may send to the desktop program, with its arguments
// and its answer. The same names and type names are the desktop program's own
// command table (`quarrin_page_bridge --list-commands` prints it), and a test
// compares the two, so the page cannot call a command the program lacks.
// An argument key ending in "?" may be left out.
import type { DaemonResponse, DaemonRequest } from './types/records';

/** What the update check answers for a newer version. */
export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

/** The JSON types the command table names, as page types. */
interface JsonTypes {
  null: null;
  boolean: boolean;
  number: number;
  string: string;
  'string|null': string | null;
  'string[]|string|null': string[] | string | null;
  OpenDialogOptions: { directory?: boolean; multiple?: boolean };
  Request: DaemonRequest;
  Response: DaemonResponse;
  'Update|null': UpdateInfo | null;
}
type TypeName = keyof JsonTypes;

export const commandTable = {
  daemon_request: { args: { req: 'Request' }, answer: 'Response' },
  open_url: { args: { url: 'string' }, answer: 'null' },
  reveal_path: { args: { path: 'string' }, answer: 'null' },
  open_folder: { args: { path: 'string' }, answer: 'null' },
  save_text_file: { args: { defaultName: 'string', contents: 'string' }, answer: 'boolean' },
  stop_daemon: { args: {}, answer: 'null' },
  restart_daemon: { args: {}, answer: 'null' },
  self_update_supported: { args: {}, answer: 'boolean' },
  get_ui_autostart: { args: {}, answer: 'boolean' },
  set_ui_autostart: { args: { enabled: 'boolean' }, answer: 'null' },
  get_engine_autostart: { args: {}, answer: 'boolean' },
  set_engine_autostart: { args: { enabled: 'boolean' }, answer: 'null' },
  'plugin:updater|check': { args: {}, answer: 'Update|null' },
  'plugin:updater|download': { args: { rid: 'number' }, answer: 'null' },
  'plugin:updater|install': { args: { rid: 'number' }, answer: 'null' },
  'plugin:updater|cancel': { args: {}, answer: 'null' },
  'plugin:window|minimize': { args: {}, answer: 'null' },
  'plugin:window|toggle_maximize': { args: {}, answer: 'null' },
  'plugin:window|close': { args: {}, answer: 'null' },
  'plugin:window|start_dragging': { args: {}, answer: 'null' },
  'plugin:window|is_maximized': { args: {}, answer: 'boolean' },
  'plugin:window|set_theme': { args: { 'theme?': 'string|null' }, answer: 'null' },
  'plugin:path|home_dir': { args: {}, answer: 'string' },
  'plugin:path|desktop_dir': { args: {}, answer: 'string' },
  'plugin:path|document_dir': { args: {}, answer: 'string' },
  'plugin:path|download_dir': { args: {}, answer: 'string' },
  'plugin:path|audio_dir': { args: {}, answer: 'string' },
  'plugin:path|picture_dir': { args: {}, answer: 'string' },
  'plugin:path|video_dir': { args: {}, answer: 'string' },
  'plugin:dialog|open': { args: { 'options?': 'OpenDialogOptions' }, answer: 'string[]|string|null' },
  'plugin:notification|notify': { args: { title: 'string', body: 'string' }, answer: 'null' },
  'plugin:process|restart': { args: {}, answer: 'null' }
} as const satisfies Record<string, { args: Record<string, TypeName>; answer: TypeName }>;

type Table = typeof commandTable;
export type Command = keyof Table;

type Required<S> = { -readonly [K in keyof S as K extends `${string}?` ? never : K]: JsonTypes[S[K] & TypeName] };
type Optional<S> = {
  -readonly [K in keyof S as K extends `${infer B}?` ? B : never]?: JsonTypes[S[K] & TypeName];
};
type Flatten<T> = { [K in keyof T]: T[K] };

/** The argument object of a command. */
export type ArgsOf<C extends Command> = Flatten<Required<Table[C]['args']> & Optional<Table[C]['args']>>;
/** What a command answers. */
export type AnswerOf<C extends Command> = JsonTypes[Table[C]['answer']];
/** Commands that take no argument the page must give. */
export type BareCommand = { [C in Command]: keyof Required<Table[C]['args']> extends never ? C : never }[Command];
