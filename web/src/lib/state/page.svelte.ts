// Page-wide state several views share: whether the background program is
// reachable, the user's home folder, the runs in progress and the toasts.
// The page shell fills it in; views read it.
import type { DaemonEvent } from '../types/records';

export interface ActiveRun {
  runId: string;
  ruleName: string;
  done: number;
}

export interface Toast {
  id: number;
  text: string;
  kind: 'ok' | 'error';
  /** Text the toast offers to copy (an address nothing could open). */
  copy?: string;
  /** It tells of the engine (not running, not responding): it goes once the engine answers again. */
  engine?: boolean;
  /** A button that does what the toast suggests; such a toast stays until dismissed. */
  action?: ToastAction;
}

export interface ToastAction {
  label: string;
  run: () => void;
}

const TOAST_MS = 4000;
/** An error goes too, after time to read it (slowly, a second for every twelve characters or so): left up, it lay over what came next, the editor's notes among them. */
const ERROR_TOAST_MS = 10000;
const errorToastMs = (text: string) => Math.max(ERROR_TOAST_MS, text.length * 80);

export interface ToastExtra {
  copy?: string;
  engine?: boolean;
  action?: ToastAction;
  /** A note whose action is only a way on: it goes after the usual time like any other. */
  passing?: boolean;
}

class PageState {
  /** True while the background program answers. */
  connected = $state(false);
  /** The user's home folder; empty until the page shell has asked the shell. */
  homeDir = $state('');
  activeRuns = $state.raw<Map<string, ActiveRun>>(new Map());
  toasts = $state.raw<Toast[]>([]);
  /** How far the toasts stand above the window's foot: clear of the engine's down banner, whose Restart button an error toast must never cover. */
  toastLift = $state(0);
  /** The open dialogs' button rows, each as how far its top stands above the window's foot: toasts stand above them all. */
  toastFloors = $state.raw<Map<number, number>>(new Map());
  #toastCounter = 0;
  /** What is done if a run's engine ends before the run, by run id (a rule held off while it ran is switched on), and since when (performance.now()). */
  #ifLost = new Map<string, { then: () => void; since: number }>();
  /** When each active run was first heard of (performance.now()). */
  #runSince = new Map<string, number>();
  /** The last runs that finished, so a run that finished before its wait was registered is not waited for. */
  #finishedRuns: string[] = [];

  /** How far the toasts must stand above the window's foot to leave every dialog's buttons free. */
  get toastClear(): number {
    return Math.max(0, ...this.toastFloors.values());
  }

  /** Notes (a height) or forgets (null) the button row `id` toasts keep clear of. */
  setToastFloor(id: number, height: number | null): void {
    if (height === null ? !this.toastFloors.has(id) : this.toastFloors.get(id) === height) return;
    const next = new Map(this.toastFloors);
    if (height === null) next.delete(id);
    else next.set(id, height);
    this.toastFloors = next;
  }

  /** A toast that offers something to do (a button, an address to copy) stays until the user dismisses it. */
  pushToast(text: string, kind: 'ok' | 'error' = 'ok', extra: ToastExtra = {}): number {
    const id = ++this.#toastCounter;
    const toast: Toast = {
      id,
      text,
      kind,
      ...(extra.copy !== undefined ? { copy: extra.copy } : {}),
      ...(extra.engine ? { engine: true } : {}),
      ...(extra.action ? { action: extra.action } : {})
    };
    this.toasts = [...this.toasts, toast];
    if (extra.copy !== undefined || (extra.action && !extra.passing)) return id;
    setTimeout(() => this.dismissToast(id), kind === 'error' ? errorToastMs(text) : TOAST_MS);
    return id;
  }

  dismissToast(id: number): void {
    this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  /** The engine answers again: what was said about it not answering no longer holds. */
  dismissEngineToasts(): void {
    if (this.toasts.some((t) => t.engine)) this.toasts = this.toasts.filter((t) => !t.engine);
  }

  /**
   * Does `then` if the engine that runs `runId` ends before it says the run
   * finished (nothing once it has): what the engine was to do at the run's
   * end (switch the rule on) is then done by the page.
   */
  ifRunLost(runId: string, then: () => void, now = performance.now()): void {
    if (!this.#finishedRuns.includes(runId)) this.#ifLost.set(runId, { then, since: now });
  }

  /**
   * The engine answered with how long it has run. A run asked of an engine
   * that has ended since will never say it finished: what waited on it is
   * done now (the rule the user ran is switched on), and it no longer shows
   * as running.
   */
  engineUptime(uptimeSecs: number, now = performance.now()): void {
    // Surely started after this moment (the uptime is whole seconds).
    const startedAfter = now - (uptimeSecs + 1) * 1000;
    for (const [runId, wait] of [...this.#ifLost]) {
      if (wait.since >= startedAfter) continue;
      this.#ifLost.delete(runId);
      wait.then();
    }
    const ended = [...this.#runSince].filter(([, since]) => since < startedAfter).map(([runId]) => runId);
    if (ended.length === 0) return;
    const next = new Map(this.activeRuns);
    for (const runId of ended) {
      next.delete(runId);
      this.#runSince.delete(runId);
    }
    this.activeRuns = next;
  }

  /** Keeps `activeRuns` in step with run events; a finished run yields its summary. */
  applyRunEvent(event: DaemonEvent, now = performance.now()): { ruleName: string; count: number; cancelled: boolean } | undefined {
    switch (event.type) {
      case 'RunStarted': {
        const { run_id, rule_name } = event.data;
        this.#runSince.set(run_id, now);
        this.activeRuns = new Map(this.activeRuns).set(run_id, { runId: run_id, ruleName: rule_name, done: 0 });
        return undefined;
      }
      case 'RunProgress': {
        const { run_id, done } = event.data;
        const cur = this.activeRuns.get(run_id);
        if (!cur) return undefined;
        this.activeRuns = new Map(this.activeRuns).set(run_id, { ...cur, done });
        return undefined;
      }
      case 'RunFinished': {
        const { run_id, count, cancelled } = event.data;
        this.#finishedRuns = [...this.#finishedRuns.slice(-19), run_id];
        // The engine that said so did what was to follow.
        this.#ifLost.delete(run_id);
        this.#runSince.delete(run_id);
        const entry = this.activeRuns.get(run_id);
        if (entry) {
          const next = new Map(this.activeRuns);
          next.delete(run_id);
          this.activeRuns = next;
        }
        return { ruleName: entry ? entry.ruleName : '', count, cancelled };
      }
      default:
        return undefined;
    }
  }
}

export const page = new PageState();

/** Shows a toast, for four seconds, an error for long enough to read it, one that offers something until dismissed; returns its id. */
export const pushToast = (text: string, kind: 'ok' | 'error' = 'ok', extra: ToastExtra = {}) => page.pushToast(text, kind, extra);
