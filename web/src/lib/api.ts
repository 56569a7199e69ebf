// The page's road to the background program and to the desktop shell. Views
// call these; only bridge.ts knows how the shell is reached. Page-wide state
// lives in state/page.svelte.ts.
import { inDesktopShell, invoke, listen } from './bridge';
import { formatMessage } from './i18n/index.svelte';
import {
  connectionFailureText,
  EngineDownError,
  EngineNotRespondingError,
  isNotRespondingText,
  type DownReason,
  parseDownReason
} from './state/engine.svelte';
import { pushToast } from './state/page.svelte';
import type {
  DaemonEvent,
  DaemonRequest,
  DaemonRequests,
  DaemonRequestType,
  DaemonResponse,
  HistoryEntry,
  Rule,
  TrashConfig,
  UndoReport,
  UndoSnag
} from './types/records';

export { inDesktopShell } from './bridge';

/** Sends one request to the background program; an "Error" answer rejects with its message. */
export async function daemonRequest(request: DaemonRequest): Promise<DaemonResponse> {
  let resp: DaemonResponse;
  try {
    resp = await invoke('daemon_request', { req: request });
  } catch (e) {
    // An engine that is not running is said in the user's words, not the socket's.
    const error = toError(e);
    const own = connectionFailureText(error.message);
    if (own === null) throw error;
    throw isNotRespondingText(error.message) ? new EngineNotRespondingError(own) : new EngineDownError(own);
  }
  if (resp && resp.type === 'Error') {
    const data = resp.data as { message?: unknown; undo?: unknown } | undefined | null;
    const message = data && typeof data === 'object' && typeof data.message === 'string' ? data.message : 'daemon error';
    const report = data && typeof data === 'object' ? undoReportOf(data.undo) : null;
    throw report ? new UndoShortError(message, report) : new Error(message);
  }
  return resp;
}

/**
 * An undo that fell short: the engine's own text (for the log) and what it did
 * and could not, which the page says in the user's language.
 */
export class UndoShortError extends Error {
  constructor(
    message: string,
    readonly report: UndoReport
  ) {
    super(message);
  }
}

/** The report an error answer carries, when it is one; anything malformed is none. */
export function undoReportOf(value: unknown): UndoReport | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as { undone?: unknown; snags?: unknown };
  if (typeof v.undone !== 'number' || !Array.isArray(v.snags)) return null;
  const snags: UndoSnag[] = [];
  for (const s of v.snags as unknown[]) {
    if (!s || typeof s !== 'object') continue;
    const { run_id, file, reason, settled } = s as Record<string, unknown>;
    if (typeof run_id !== 'string' || typeof file !== 'string' || typeof reason !== 'string') continue;
    snags.push({ run_id, file, reason, settled: settled === true });
  }
  return { undone: v.undone, snags };
}

function toError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : String(e));
}

type Fields<T extends DaemonRequestType> = DaemonRequests[T]['fields'];
// A request type's fields, left out for the types that have none.
type FieldArgs<T extends DaemonRequestType> = keyof Fields<T> extends never ? [] : [Fields<T>];

const send = <T extends DaemonRequestType>(type: T, ...fields: FieldArgs<T>) => daemonRequest({ type, ...fields[0] } as DaemonRequest);
const data = async <T extends DaemonRequestType>(type: T, ...fields: FieldArgs<T>): Promise<DaemonRequests[T]['data']> =>
  (await send(type, ...fields)).data as DaemonRequests[T]['data'];

/** Unix seconds of today's local midnight. */
export function startOfTodayUnix(now: Date = new Date()): number {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 0, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
}

export const daemonApi = {
  status: () => data('Status'),
  listRules: () => data('ListRules'),
  analyzePatterns: () => data('AnalyzePatterns'),
  createRule: (rule: Rule) => send('CreateRule', { rule }),
  installGalleryRule: (galleryId: string, rule: Rule) => send('InstallGalleryRule', { gallery_id: galleryId, rule }),
  galleryInstalled: () => data('GalleryInstalled'),
  updateRule: (rule: Rule) => send('UpdateRule', { rule }),
  deleteRule: (id: string) => send('DeleteRule', { id }),
  setEnabled: (id: string, enabled: boolean) => send('SetRuleEnabled', { id, enabled }),
  reorderRules: (ids: string[]) => send('ReorderRules', { ids }),
  preview: (id: string) => data('DryRun', { id }),
  checkMatches: (rule: Rule, paths: string[]) => data('CheckMatches', { rule, paths }),
  traceRule: (rule: Rule, sample: string) => data('TraceRule', { rule, sample }),
  // With `enableAfter` (a rule Run now created switched off) the engine
  // switches the rule on when the run ends, unless the user switched it
  // meanwhile, whether or not the window is still there to ask.
  runNow: async (id: string, { enableAfter = false }: { enableAfter?: boolean } = {}) =>
    (await data('RunRuleNow', enableAfter ? { id, enable_after: true } : { id })).run_id,
  cancelRun: (runId: string) => send('CancelRun', { run_id: runId }),
  // Holds the rule back from what acts by itself while the user looks at it
  // (or ends that). The engine keeps the hold for as long as the window's
  // connection lasts, never in the saved rule.
  holdRule: (id: string, held: boolean) => send('HoldRule', { id, held }),
  stats: () => data('GetStats'),
  // With how each run's undo stands and what undos left: the page words them.
  history: (limit: number = 100, { undoDetails = true }: { undoDetails?: boolean } = {}) =>
    data('GetHistory', undoDetails ? { limit, undo_details: true } : { limit }),
  undo: (runId: string) => send('Undo', { run_id: runId }),
  undoBatch: (batchId: string) => send('UndoBatch', { batch_id: batchId }),
  undoSince: async (sinceUnix: number) => (await data('UndoSince', { since_unix: sinceUnix })).count,
  undoToday: () => daemonApi.undoSince(startOfTodayUnix()),
  // What undoToday would take back, counted by the engine over the whole history.
  undoableToday: async () => (await data('CountUndoable', { since_unix: startOfTodayUnix() })).count,
  setPaused: (paused: boolean) => send('SetPaused', { paused }),
  emptyTrash: () => send('EmptyTrash'),
  trashStats: () => data('TrashStats'),
  trashList: () => data('TrashList'),
  getTrashConfig: () => data('GetTrashConfig'),
  setTrashConfig: (config: TrashConfig) => send('SetTrashConfig', { config }),
  backupData: (label: string) => send('BackupData', { label }),
  getIgnoreGlobs: () => data('GetIgnoreGlobs'),
  setIgnoreGlobs: (globs: string[]) => send('SetIgnoreGlobs', { globs })
};

function openDialog(directory: boolean, multiple: boolean): Promise<string[] | string | null> {
  return invoke('plugin:dialog|open', { options: Object.freeze({ directory, multiple }) });
}

export const shellApi = {
  setEngineAutostart: (enabled: boolean) => invoke('set_engine_autostart', { enabled }),
  getEngineAutostart: () => invoke('get_engine_autostart'),
  setUiAutostart: (enabled: boolean) => invoke('set_ui_autostart', { enabled }),
  getUiAutostart: () => invoke('get_ui_autostart'),
  pickFolder: async (): Promise<string | null> => {
    const r = await openDialog(true, false);
    return typeof r === 'string' ? r : null;
  },
  pickFile: async (): Promise<string | null> => {
    const r = await openDialog(false, false);
    return typeof r === 'string' ? r : null;
  },
  pickFiles: async (): Promise<string[] | null> => {
    const r = await openDialog(false, true);
    if (Array.isArray(r)) return r as string[];
    if (typeof r === 'string') return [r];
    return null;
  },
  restartEngine: async (): Promise<void> => {
    await invoke('restart_daemon');
  },
  /**
   * Shows the folder that holds `path`; rejects with the user's words when
   * nothing could show it, or when the file is no longer there (a
   * `RevealGoneError`: what the view showed is out of date).
   */
  reveal: async (path: string): Promise<void> => {
    try {
      await invoke('reveal_path', { path });
    } catch (e) {
      const text = toError(e).message;
      const folder = parentFolder(path);
      if (/: it is no longer there$/.test(text))
        throw new RevealGoneError(
          formatMessage('engine.revealGone', { values: { name: path.slice(folder.length).replace(/^\//, ''), path: folder } })
        );
      throw new Error(
        / does not exist /.test(text)
          ? formatMessage('engine.revealMissing', { values: { path: folder } })
          : formatMessage('engine.revealFailed', { values: { path: folder } })
      );
    }
  },
  /** Opens the folder `path` itself (not the one holding it); rejects with the user's words when nothing could. */
  openFolder: async (path: string): Promise<void> => {
    try {
      await invoke('open_folder', { path });
    } catch (e) {
      const text = toError(e).message;
      throw new Error(
        / does not exist /.test(text)
          ? formatMessage('engine.revealMissing', { values: { path } })
          : formatMessage('engine.revealFailed', { values: { path } })
      );
    }
  },
  saveText: async (defaultName: string, contents: string): Promise<boolean> =>
    (await invoke('save_text_file', { defaultName, contents })) === true,
  selfUpdateSupported: () => invoke('self_update_supported'),
  stopEngine: () => invoke('stop_daemon')
};

/** The window and application queries the page shell, title bar and about view use. */
export const windowApi = {
  minimize: () => invoke('plugin:window|minimize'),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
  close: () => invoke('plugin:window|close'),
  startDragging: () => invoke('plugin:window|start_dragging'),
  isMaximized: () => invoke('plugin:window|is_maximized'),
  // Asks the window to draw its native parts in the page's theme. Callers
  // ignore a refusal.
  setTheme: (theme: 'light' | 'dark') => invoke('plugin:window|set_theme', { theme }),
  onResized: (handler: (p: { maximized: boolean }) => void) => listen('window://resized', handler),
  homeDir: () => invoke('plugin:path|home_dir')
};

/**
 * The user's standard folders from the shell's path module, asked all at once;
 * rejects when any of them cannot be read (callers fall back to the home folder).
 */
export const pathApi = {
  homeDir: () => invoke('plugin:path|home_dir'),
  userFolders: async () => {
    const [home, downloads, desktop, documents, pictures, music, videos] = await Promise.all(
      (['home_dir', 'download_dir', 'desktop_dir', 'document_dir', 'picture_dir', 'audio_dir', 'video_dir'] as const).map((c) =>
        invoke(`plugin:path|${c}`)
      )
    );
    return { home, downloads, desktop, documents, pictures, music, videos };
  }
};

// The folder the shell shows for a path: the path without its last part.
/** The file Reveal was to show is no longer there. */
export class RevealGoneError extends Error {}

function parentFolder(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut > 0 ? trimmed.slice(0, cut) : '/';
}

/**
 * Opens a web or mail address in the user's browser or mail program. Never
 * fails: when the desktop could not open it, a toast says so and gives the
 * address, and the web view tries on its own.
 */
export async function openUrl(url: string): Promise<void> {
  if (inDesktopShell()) {
    try {
      await invoke('open_url', { url });
      return;
    } catch {
      const address = url.replace(/^mailto:/, '');
      pushToast(formatMessage('engine.openFailed', { values: { url: address } }), 'error', { copy: address });
    }
  }
  try {
    window.open(url, '_blank', 'noopener');
  } catch {
    // never fails
  }
}

export const onDaemonEvent = (handler: (e: DaemonEvent) => void) => listen<DaemonEvent>('daemon-event', handler);
export const onDaemonConnection = (handler: (c: boolean) => void) => listen<boolean>('daemon-connection', handler);
export const onEngineOutdated = (handler: (p: { ui: string; daemon: string }) => void) =>
  listen<{ ui: string; daemon: string }>('engine-outdated', handler);
/** Whether the connected engine answers the desktop program's probes: false when it stops, true when it answers again. */
export const onDaemonResponding = (handler: (r: boolean) => void) => listen<boolean>('daemon-responding', handler);
/** Why the engine is down, each time the desktop program learns a new reason. */
export const onDaemonDown = (handler: (reason: DownReason) => void) =>
  listen<unknown>('daemon-down', (payload) => {
    const reason = parseDownReason(payload);
    if (reason) handler(reason);
  });

/**
 * Registers the given handlers and returns the unsubscribe function at once.
 * Registrations finish later; one that finishes after unsubscribing is removed
 * right away and its handler never runs.
 */
export function subscribeDaemon(handlers: {
  onEvent?: (e: DaemonEvent) => void;
  onConnection?: (c: boolean) => void;
  onOutdated?: (p: { ui: string; daemon: string }) => void;
  onDown?: (reason: DownReason) => void;
  onResponding?: (r: boolean) => void;
}): (() => void) & { registered: Promise<void> } {
  const removers: (() => void)[] = [];
  let disposed = false;
  const pending: Promise<unknown>[] = [];
  const track = (p: Promise<() => void>) =>
    pending.push(
      p.then(
        (remove) => {
          if (disposed) remove();
          else removers.push(remove);
        },
        () => {}
      )
    );
  const guard =
    <T>(fn: (x: T) => void) =>
    (x: T) => {
      if (!disposed) fn(x);
    };
  if (handlers.onEvent) track(onDaemonEvent(guard(handlers.onEvent)));
  if (handlers.onConnection) track(onDaemonConnection(guard(handlers.onConnection)));
  if (handlers.onOutdated) track(onEngineOutdated(guard(handlers.onOutdated)));
  if (handlers.onDown) track(onDaemonDown(guard(handlers.onDown)));
  if (handlers.onResponding) track(onDaemonResponding(guard(handlers.onResponding)));
  const unsubscribe = () => {
    disposed = true;
    for (const r of removers.splice(0)) {
      try {
        r();
      } catch {
        // a listener that is already gone needs no removing
      }
    }
  };
  return Object.assign(unsubscribe, { registered: Promise.all(pending).then(() => undefined) });
}

/** Whether the run did something an undo would take back, and is not undone yet. */
function hasUndo(entry: HistoryEntry): boolean {
  return entry.status === 'ok' && !entry.undone && (entry.records ?? []).some((r) => r && r.undo && r.undo.type !== 'None');
}

/**
 * What keeps the undo of a run that has one from going through whole as
 * things stand now (a file deleted or moved since, the trash emptied), as the
 * engine told it with the history; empty when nothing does.
 */
export function undoBlockers(entry: HistoryEntry): UndoSnag[] {
  return hasUndo(entry) && Array.isArray(entry.undo_snags) ? entry.undo_snags : [];
}

/**
 * Whether an undo of the run would put something back: it goes through whole,
 * or the rest goes back while what can't stays (said on its row). Such a run
 * is offered and counted.
 */
export function isUndoable(entry: HistoryEntry): boolean {
  return hasUndo(entry) && (undoBlockers(entry).length === 0 || entry.undo_partial === true);
}

/** What an undo of the run left where it was, and why, as the engine remembers it. */
export function notPutBack(entry: HistoryEntry): UndoSnag[] {
  return Array.isArray(entry.not_put_back) ? entry.not_put_back : [];
}

// ---- desktop notifications ----

/**
 * Shows one desktop notification; every failure on the way is swallowed. The
 * desktop program shows them without asking: there is no permission to ask for.
 */
export async function notifyDesktop(title: string, body: string): Promise<void> {
  try {
    await invoke('plugin:notification|notify', { title, body });
  } catch {
    // notifications are a courtesy; nothing to report
  }
}

export const NOTIFY_BATCH_MS = 700;

/**
 * Collects Notify events until 700 ms pass without one, then shows one
 * notification per distinct (title, body) pair with a count when repeated.
 * The pair is compared as a pair: "a b"+"c" and "a"+"b c" stay apart.
 */
export function createNotifyBatcher(opts: {
  notify: (title: string, text: string) => void;
  times: (body: string, count: number) => string;
}) {
  const batch = new Map<string, { title: string; body: string; count: number }>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    const entries = [...batch.values()];
    batch.clear();
    for (const e of entries) opts.notify(e.title, e.count > 1 ? opts.times(e.body, e.count) : e.body);
  };
  return {
    handle(event: DaemonEvent) {
      if (!event || event.type !== 'Notify') return;
      const title = String(event.data?.title ?? '');
      const body = String(event.data?.body ?? '');
      const key = JSON.stringify([title, body]);
      const cur = batch.get(key);
      if (cur) cur.count += 1;
      else batch.set(key, { title, body, count: 1 });
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(flush, NOTIFY_BATCH_MS);
    },
    flush,
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      batch.clear();
    }
  };
}
