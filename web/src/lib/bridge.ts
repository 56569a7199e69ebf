// The one module of the page that touches the desktop program's bridge object.
// Everything else reaches native code through api.ts (daemonApi, shellApi,
// windowApi) and never learns how the page is hosted. Commands, their
// arguments and answers are those of commands.ts.
import type { AnswerOf, ArgsOf, BareCommand, Command } from './commands';

interface QuarrinBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  ready(): void;
}

declare global {
  interface Window {
    __QUARRIN__?: QuarrinBridge;
  }
}

function bridge(): QuarrinBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUARRIN__;
}

/** True inside the desktop program's web view. */
export function inDesktopShell(): boolean {
  return typeof window !== 'undefined' && '__QUARRIN__' in window;
}

/** Runs a shell command; rejects with the shell's error text. */
export function invoke<C extends BareCommand>(cmd: C, args?: ArgsOf<C>): Promise<AnswerOf<C>>;
export function invoke<C extends Command>(cmd: C, args: ArgsOf<C>): Promise<AnswerOf<C>>;
export function invoke<C extends Command>(cmd: C, args?: ArgsOf<C>): Promise<AnswerOf<C>> {
  const b = bridge();
  if (!b) return Promise.reject('not running inside the Quarrin desktop app');
  try {
    return Promise.resolve(b.invoke(cmd, args)) as Promise<AnswerOf<C>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to a shell event; resolves with the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject('not running inside the Quarrin desktop app');
  try {
    return Promise.resolve(b.listen(event, handler as (p: unknown) => void));
  } catch (e) {
    return Promise.reject(e);
  }
}

let readySent = false;

/** Tells the shell that the page-wide listeners exist, so it stops queueing events. */
export function markReady(): void {
  if (readySent) return;
  const b = bridge();
  if (!b) return;
  readySent = true;
  try {
    b.ready();
  } catch {
    // an older shell without the queue has nothing to release
  }
}
