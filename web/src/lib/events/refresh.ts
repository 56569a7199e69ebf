// Bursts of daemon events turned into a few refreshes. A rule that files 300
// files sends 300 `Acted` events; reloading the history and redrawing the view
// for each one froze the window. A refresher runs at once for a lone event,
// then at most once per gap however many requests arrive, never two at a time,
// and always once more after the last request so the final state is shown.
import { subscribeDaemon } from '../api';
import type { DaemonEvent } from '../types/records';

/** Shortest time between the starts of two refreshes: a few a second at most. */
export const REFRESH_GAP_MS = 300;

export interface Refresher {
  /** Asks for a refresh; requests during a running or recent one are merged. */
  request(): void;
  /** Drops a pending refresh; later requests do nothing. */
  dispose(): void;
}

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
  now: () => number;
};

const defaultTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => performance.now()
};

export function createRefresher(refresh: () => unknown, gapMs = REFRESH_GAP_MS, timers: Timers = defaultTimers): Refresher {
  let running = false;
  let pending = false;
  let disposed = false;
  let timer: unknown = null;
  let lastStart = -Infinity;

  const start = () => {
    timer = null;
    if (disposed) return;
    pending = false;
    running = true;
    lastStart = timers.now();
    let result: unknown;
    try {
      result = refresh();
    } catch {
      result = undefined;
    }
    Promise.resolve(result)
      .catch(() => {})
      .then(() => {
        running = false;
        if (pending) schedule();
      });
  };

  const schedule = () => {
    if (disposed || running || timer !== null) return;
    const wait = Math.max(0, lastStart + gapMs - timers.now());
    if (wait === 0) start();
    else timer = timers.set(start, wait);
  };

  return {
    request() {
      if (disposed) return;
      pending = true;
      schedule();
    },
    dispose() {
      disposed = true;
      pending = false;
      if (timer !== null) timers.clear(timer);
      timer = null;
    }
  };
}

// The page itself can learn first that the engine is back: an answer to its
// own status request turns the chip green before the desktop program's event
// stream is open again. Views reload on that as on a regained connection.
const backListeners = new Set<() => void>();

/** Tells every view that the engine answers again after it was away. */
export function announceEngineBack(): void {
  for (const listener of [...backListeners]) listener();
}

/**
 * Subscribes a view to the events it cares about: each matching event, each
 * regained connection, an engine that answers again and one the page finds back
 * ask one refresher, so a burst costs a few reloads.
 * Returns the unsubscribe function, which also drops a pending refresh.
 */
export function refreshOn(types: readonly DaemonEvent['type'][] | 'all', refresh: () => unknown, gapMs = REFRESH_GAP_MS): () => void {
  const refresher = createRefresher(refresh, gapMs);
  const unsubscribe = subscribeDaemon({
    onEvent: (e) => {
      if (types === 'all' || (e && types.includes(e.type))) refresher.request();
    },
    onConnection: (c) => {
      if (c === true) refresher.request();
    },
    // An engine that answers again may have done what was asked meanwhile: show it.
    onResponding: (r) => {
      if (r === true) refresher.request();
    }
  });
  const back = () => refresher.request();
  backListeners.add(back);
  return () => {
    backListeners.delete(back);
    unsubscribe();
    refresher.dispose();
  };
}
