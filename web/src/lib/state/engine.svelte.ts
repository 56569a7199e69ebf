// The background engine's one state, as the page shell learns it: whether it
// answers, whether it is paused, whether a restart is under way, and why it is
// down when the desktop program can tell. The title chip, the down banner and
// the controls all read it, so they never contradict each other.
import { formatMessage } from '../i18n/index.svelte';

/**
 * Why the engine is down, from the desktop program's "daemon-down" event:
 * its program is missing, the system refused to start it, or it ended by
 * itself (`status`: its exit code, or 128 + the signal) with its last error
 * line as `message` (a broken settings file names the file and the line), or
 * an engine (`pid`) has started and not yet come to answer: a start over a
 * large tree, or one waiting on a drive that does not answer. `ours`: this
 * window started it; `slow`: it has taken longer than a start usually takes,
 * and Restart engine (which ends it) is offered for when the user judges it
 * stuck. Not a down engine: it is starting.
 */
export interface DownReason {
  kind: 'missing' | 'unstartable' | 'exited' | 'starting';
  program: string;
  status: number | null;
  message: string;
  pid?: number | null;
  ours?: boolean;
  slow?: boolean;
}

/** The event's payload as a reason; null for anything that is not one. */
export function parseDownReason(payload: unknown): DownReason | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (p.kind !== 'missing' && p.kind !== 'unstartable' && p.kind !== 'exited' && p.kind !== 'starting') return null;
  return {
    kind: p.kind,
    program: typeof p.program === 'string' ? p.program : '',
    status: typeof p.status === 'number' && Number.isFinite(p.status) ? p.status : null,
    message: typeof p.message === 'string' ? p.message : '',
    ...(typeof p.pid === 'number' && Number.isFinite(p.pid) ? { pid: p.pid } : {}),
    ...(p.kind === 'starting' ? { ours: p.ours === true, slow: p.slow === true } : {})
  };
}

/** The reason in the user's words; the engine's own message as it wrote it. */
export function downReasonText(reason: DownReason): string {
  switch (reason.kind) {
    case 'missing':
      return formatMessage('engine.reasonMissing', { values: { program: reason.program } });
    case 'unstartable':
      return formatMessage('engine.reasonUnstartable', { values: { program: reason.program, error: reason.message } });
    case 'exited':
      if (reason.message) return formatMessage('engine.reasonExited', { values: { message: reason.message } });
      return formatMessage('engine.reasonExitStatus', { values: { status: reason.status ?? '?' } });
    case 'starting':
      // "Started earlier" only for an engine this window did not start.
      return formatMessage(reason.ours ? 'engine.startingSlow' : 'engine.reasonStuck', { values: { pid: reason.pid ?? '?' } });
  }
}

/** Whether the engine has started and is taking longer than a start usually takes. */
export const slowStart = (reason: DownReason | null) => reason?.kind === 'starting' && !!reason.slow;

/**
 * running, paused: the engine answers. down: it has not answered for the
 * banner's delay, or the desktop program said why it is down. starting: a
 * restart is under way. launching: an engine has started and not yet come
 * to answer (slow or not, it is no down engine). waiting: no answer for a
 * moment (or none yet).
 * unresponsive: connected, but the engine leaves the desktop program's
 * probes unanswered (stopped, or stuck on a stalled mount).
 */
export type EnginePhase = 'running' | 'paused' | 'down' | 'starting' | 'launching' | 'waiting' | 'unresponsive';

export interface EngineInputs {
  connected: boolean;
  /** False while the connected engine leaves the desktop program's probes unanswered; absent: it answers. */
  responding?: boolean;
  /** The last status the engine gave, if any (its `paused`). */
  paused: boolean | null;
  /** The connection has been gone for the banner's delay. */
  longGone: boolean;
  restarting: boolean;
  reason: DownReason | null;
  /** The engine has not responded for the stuck banner's delay (and no answer came since). */
  stuckLong?: boolean;
}

/**
 * Whether a reason says the engine stays down. An engine killed by a signal
 * (a crash, the system's memory killer) is started again by the desktop
 * program within a moment, so that alone is no reason to alarm anyone; a
 * missing program, one that cannot be started and one that stopped by itself
 * (a start-up failure, which a new start repeats) are.
 */
export function reasonStays(reason: DownReason | null): boolean {
  if (!reason || reason.kind === 'starting') return false;
  return reason.kind !== 'exited' || (reason.status !== null && reason.status < 128);
}

/** Whether the engine has stayed down: gone longer than a usual restart takes, or for a reason a restart does not mend. */
export const staysDown = (i: EngineInputs) => i.longGone || reasonStays(i.reason);

export function enginePhase(i: EngineInputs): EnginePhase {
  // A restart asked for meanwhile ends the silent engine and starts a new one.
  if (i.connected && i.responding === false) return i.restarting ? 'starting' : 'unresponsive';
  if (i.connected && i.paused !== null) return i.paused ? 'paused' : 'running';
  if (i.connected) return 'waiting';
  if (i.restarting) return 'starting';
  if (i.reason?.kind === 'starting') return 'launching';
  if (staysDown(i)) return 'down';
  return 'waiting';
}

/** What the title chip shows: the pause control while the engine answers, else its state. */
export interface ChipView {
  text: string;
  tone: 'ok' | 'warn' | 'danger' | 'muted';
  /** The control's action; none: a plain state that cannot be clicked. */
  action: 'pause' | 'resume' | null;
}

/** Null before anything is known (no status yet and no reason to show). */
export function chipView(phase: EnginePhase, everAnswered: boolean, slow = false): ChipView | null {
  switch (phase) {
    case 'running':
      return { text: formatMessage('header.pause'), tone: 'ok', action: 'pause' };
    case 'paused':
      return { text: formatMessage('header.resume'), tone: 'warn', action: 'resume' };
    case 'down':
      return { text: formatMessage('engine.chipStopped'), tone: 'danger', action: null };
    case 'starting':
      return { text: formatMessage('status.restarting'), tone: 'muted', action: null };
    case 'launching':
      return slow
        ? { text: formatMessage('engine.chipNotResponding'), tone: 'danger', action: null }
        : { text: formatMessage('status.restarting'), tone: 'muted', action: null };
    case 'unresponsive':
      return { text: formatMessage('engine.chipNotResponding'), tone: 'danger', action: null };
    case 'waiting':
      return everAnswered ? { text: formatMessage('engine.chipWaiting'), tone: 'muted', action: null } : null;
  }
}

/** Whether the banner that says the engine is down shows. */
export const bannerShown = (phase: EnginePhase, i: EngineInputs) => phase === 'down' || (phase === 'starting' && staysDown(i));

/**
 * Whether the banner that offers to restart an engine that keeps not
 * responding, or is slow to start, shows: after its delay, and on through
 * the restart it offers.
 */
export const stuckBannerShown = (phase: EnginePhase, i: EngineInputs) =>
  !bannerShown(phase, i) &&
  ((!!i.stuckLong && (phase === 'unresponsive' || phase === 'starting')) ||
    (slowStart(i.reason) && (phase === 'launching' || phase === 'starting')));

/** What the chip's pointer shows: what its state means, where it needs saying. */
export function chipHint(phase: EnginePhase, slow = false): string | undefined {
  return phase === 'unresponsive' || (phase === 'launching' && slow) ? formatMessage('engine.chipNotRespondingHint') : undefined;
}

// Failure texts of the desktop program when the engine cannot be reached or
// does not answer; callers put the page's text in their place.
const UNREACHABLE = /^could not reach daemon on |^daemon closed the connection without responding$/;
const NO_ANSWER = /^daemon did not respond within /;
const NOT_RESPONDING = /^daemon is not responding/;

/** The user's words for a failure text of the desktop program, or null when it is none of these. */
export function connectionFailureText(text: string): string | null {
  if (UNREACHABLE.test(text)) return formatMessage('engine.unreachable');
  if (NO_ANSWER.test(text)) return formatMessage('engine.noAnswer');
  if (NOT_RESPONDING.test(text)) return formatMessage('engine.notResponding');
  return null;
}

class EngineState {
  /** Why the engine is down, while it is; null once it answers again. */
  reason = $state.raw<DownReason | null>(null);
  /** The one state the title chip shows; views show it in place of what they cannot load. */
  phase = $state<EnginePhase>('waiting');
}

/**
 * A failure of the desktop program to reach the engine, said in the user's
 * words: what needs the engine waits for it, and such a failure is over once
 * the engine answers again.
 */
export class EngineDownError extends Error {}

/** The engine is connected but does not answer: the desktop program gave the request up. */
export class EngineNotRespondingError extends EngineDownError {}

/** Whether a failure text of the desktop program says the engine does not respond. */
export const isNotRespondingText = (text: string) => NOT_RESPONDING.test(text);

/** The page-wide part other views may read (the page shell writes it). */
export const engine = new EngineState();

/** Whether the chip says "Starting…": an engine on its way that is not yet late. */
export const engineStarting = () => engine.phase === 'starting' || (engine.phase === 'launching' && !slowStart(engine.reason));

/** Whether the engine runs without answering (stuck, or late to start): not a stopped one. */
export const engineSilent = () => engine.phase === 'unresponsive' || (engine.phase === 'launching' && slowStart(engine.reason));

// The views say the state the chip says, once: starting, not responding or not running.
const byState = (starting: string, silent: string, down: string) =>
  formatMessage(engineStarting() ? starting : engineSilent() ? silent : down);

/** Why what needs the engine waits: it is starting, does not respond, or is not running. */
export const needsEngineText = () => byState('engine.needsStarting', 'engine.needsResponding', 'engine.needsEngine');

/** What a view says in place of what it could not read from the engine. */
export const viewUnavailableText = () => byState('engine.viewStartingBody', 'engine.viewNotRespondingBody', 'engine.viewUnavailableBody');

/** What the rules view says in place of the rules it could not read. */
export const rulesUnavailableText = () =>
  byState('engine.rulesStartingBody', 'engine.rulesNotRespondingBody', 'engine.rulesUnavailableBody');
