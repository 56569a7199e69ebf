// The page's self-update: asks the desktop program's updater whether a newer
// program is published, downloads it with progress, and applies it in a
// fixed order — backup by the background program, its stop, the install,
// the restart — starting the background program again when the install or
// the restart fails. The shell holds the endpoint, the key and the package;
// the page only passes back the handle of its last check.
import { inDesktopShell, invoke, listen } from '../bridge';
import { daemonApi, shellApi } from '../api';

export type UpdaterState =
  | { phase: 'idle' | 'managed' | 'checking' | 'uptodate' }
  | { phase: 'available' | 'ready'; version: string; notes?: string }
  | { phase: 'downloading'; version: string; percent: number | null; received: number; total: number; notes?: string }
  | { phase: 'error'; message: string };

/** What the shell's check answers: the handle passed back to download and install. */
export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
}

type ProgressEvent =
  | { rid?: number; event: 'Started'; data?: { contentLength?: number } }
  | { rid?: number; event: 'Progress'; data: { chunkLength: number } }
  | { rid?: number; event: 'Finished'; data?: unknown };

class Updates {
  state = $state.raw<UpdaterState>({ phase: 'idle' });
  /** The notice was closed for this offer; a new offer shows it again. */
  noticeDismissed = $state(false);
}

/** What the update controls and the notice show. */
export const updates = new Updates();

function setState(next: UpdaterState): void {
  updates.state = next;
}

let pendingUpdate: UpdateHandle | null = null;
let updateDownloaded = false;
let downloading = false;
// The user asked to stop the running download.
let cancelling = false;
let applying = false;
// The sequence succeeded and the program is restarting: never again.
let applied = false;

/** The text of a failure: "Error: …" for a failed request, the shell's own text for a failed command. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return String(e);
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function trimmedNotes(body: unknown): string | undefined {
  if (typeof body !== 'string') return undefined;
  const t = body.trim();
  return t ? t : undefined;
}

function withNotes<T extends object>(base: T, notes: string | undefined): T & { notes?: string } {
  return notes === undefined ? base : { ...base, notes };
}

function isHandle(v: unknown): v is UpdateHandle {
  return !!v && typeof v === 'object' && typeof (v as UpdateHandle).rid === 'number' && typeof (v as UpdateHandle).version === 'string';
}

/** Asks whether a newer desktop program is published; never fails towards its caller. */
export async function checkForUpdates(interactive = false): Promise<void> {
  if (!inDesktopShell()) return;
  let supported = true;
  try {
    supported = (await shellApi.selfUpdateSupported()) !== false;
  } catch {
    // counts as supported
  }
  if (!supported) {
    setState({ phase: 'managed' });
    return;
  }
  if (interactive) setState({ phase: 'checking' });
  let found: unknown;
  try {
    found = await invoke('plugin:updater|check');
  } catch (e) {
    if (interactive) setState({ phase: 'error', message: failureText(e) });
    return;
  }
  if (isHandle(found)) {
    pendingUpdate = found;
    updateDownloaded = false;
    updates.noticeDismissed = false;
    setState(withNotes({ phase: 'available' as const, version: found.version }, trimmedNotes(found.body)));
  } else if (interactive) {
    setState({ phase: 'uptodate' });
  }
}

/** Downloads the pending update with progress; failures end in the error phase. */
export async function downloadUpdate(): Promise<void> {
  const update = pendingUpdate;
  if (!update || updateDownloaded || downloading) return;
  downloading = true;
  const version = update.version;
  const notes = trimmedNotes(update.body);
  let received = 0;
  let total = 0;
  const show = (percent: number | null) => setState(withNotes({ phase: 'downloading' as const, version, percent, received, total }, notes));
  show(null);
  let stop: (() => void) | null = null;
  try {
    stop = await listen<ProgressEvent>('updater://progress', (p) => {
      if (!p || (typeof p.rid === 'number' && p.rid !== update.rid) || pendingUpdate !== update) return;
      if (p.event === 'Started') {
        const len = p.data?.contentLength;
        total = typeof len === 'number' && len > 0 ? len : 0;
      } else if (p.event === 'Progress') {
        received += Number(p.data?.chunkLength) || 0;
        show(total !== 0 ? Math.min(100, Math.round((received * 100) / total)) : null);
      }
    });
    await invoke('plugin:updater|download', { rid: update.rid });
    if (pendingUpdate === update) {
      updateDownloaded = true;
      setState(withNotes({ phase: 'ready' as const, version }, notes));
    }
  } catch (e) {
    if (pendingUpdate !== update) return;
    // Stopped on purpose: the offer stands and can be downloaded again.
    if (cancelling) setState(withNotes({ phase: 'available' as const, version }, notes));
    else setState({ phase: 'error', message: failureText(e) });
  } finally {
    downloading = false;
    cancelling = false;
    stop?.();
  }
}

/** Stops a running download; the update stays offered. */
export async function cancelDownload(): Promise<void> {
  if (!downloading || cancelling) return;
  cancelling = true;
  try {
    await invoke('plugin:updater|cancel');
  } catch {
    // the download runs to its end
    cancelling = false;
  }
}

/** Backup, stop, install, restart; runs once at a time. */
export async function applyUpdate(): Promise<void> {
  const update = pendingUpdate;
  if (!update || !updateDownloaded || applying || applied) return;
  applying = true;
  try {
    try {
      await daemonApi.backupData(update.version);
    } catch (e) {
      setState({ phase: 'error', message: 'Backup failed — update aborted: ' + failureText(e) });
      return;
    }
    try {
      await shellApi.stopEngine();
    } catch {
      // the update goes on
    }
    try {
      await invoke('plugin:updater|install', { rid: update.rid });
      await invoke('plugin:process|restart');
      applied = true;
    } catch (e) {
      setState({ phase: 'error', message: failureText(e) });
      try {
        await shellApi.restartEngine();
      } catch {
        // nothing more to try
      }
    }
  } finally {
    applying = false;
  }
}

export function dismissUpdateNotice(): void {
  updates.noticeDismissed = true;
}

const MARKER = /^\s*\[\[([A-Za-z-]+)\]\]\s*$/;

function baseTag(tag: string): string {
  return tag.split('-')[0].toLowerCase();
}

/** The notes' block for the locale (else English, else all of it); nothing when empty. */
export function localizedUpdateNotes(notes: string | null | undefined, locale?: string | null): string | undefined {
  if (notes == null) return undefined;
  if (!notes.includes('[[')) {
    const t = notes.trim();
    return t ? t : undefined;
  }
  const wanted = locale ? baseTag(locale) : 'en';
  const blocks = new Map<string, string[]>();
  let current: string[] | null = null;
  for (const line of notes.split('\n')) {
    const m = MARKER.exec(line);
    if (m) {
      const tag = baseTag(m[1]);
      if (!blocks.has(tag)) blocks.set(tag, []);
      current = blocks.get(tag)!;
    } else if (current) {
      current.push(line);
    }
  }
  const block = (tag: string) => {
    const lines = blocks.get(tag);
    const t = lines ? lines.join('\n').trim() : '';
    return t ? t : undefined;
  };
  const whole = notes.trim();
  return block(wanted) ?? block('en') ?? (whole ? whole : undefined);
}

/** For tests: back to a fresh page. */
export function resetUpdaterForTests(): void {
  pendingUpdate = null;
  updateDownloaded = false;
  downloading = false;
  cancelling = false;
  applying = false;
  applied = false;
  setState({ phase: 'idle' });
  updates.noticeDismissed = false;
}
