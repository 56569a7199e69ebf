// The page shell's hold on the background engine: the last status, whether
// the engine is connected and answers, the down and stuck timers, and the
// restart the banner (and any dialog in front of it) offers. One exists while
// the page shell is mounted; dialogs reach its restart through `currentLink`.
import { untrack } from 'svelte';
import { daemonApi, shellApi } from '../api';
import { announceEngineBack } from '../events/refresh';
import { formatMessage } from '../i18n/index.svelte';
import { page, pushToast } from '../state/page.svelte';
import type { DaemonStatus } from '../types/records';
import {
  bannerShown,
  chipView,
  downReasonText,
  engine,
  EngineNotRespondingError,
  enginePhase,
  slowStart,
  stuckBannerShown,
  type DownReason
} from '../state/engine.svelte';

const DOWN_BANNER_MS = 4000;
const RESTART_WAIT_MS = 15000;
// How long the engine may go without responding before a restart is offered:
// longer than a slow disk keeps it busy, short enough that nobody waits long.
const STUCK_BANNER_MS = 10000;

export class EngineLink {
  /** Inside the desktop program: outside it nothing is offered. */
  readonly shell: boolean = false;
  status = $state<DaemonStatus | null>(null);
  isConnected = $state(false);
  // False while the connected engine leaves the desktop program's probes
  // unanswered: it keeps its connection but does nothing.
  responding = $state(true);
  downBanner = $state(false);
  restarting = $state(false);
  // The engine has not responded for STUCK_BANNER_MS: a restart is offered.
  stuckLong = $state(false);
  outdated = $state(false);
  /**
   * The desktop program holds the engine's event stream for the page. Until
   * it does, nothing that makes the engine act is offered: the end of a run
   * started before would never be told.
   */
  eventsFlow = $state(false);

  // Whether the engine was ever found away: only then is a connection a return.
  #seenAway = false;
  #disposed = false;
  #downTimer: ReturnType<typeof setTimeout> | null = null;
  #restartTimer: ReturnType<typeof setTimeout> | null = null;

  #onStatus: () => void;

  constructor(shell: boolean, onStatus: () => void = () => {}) {
    this.shell = shell;
    this.#onStatus = onStatus;
  }

  // One engine state for the chip, the banner and the controls.
  readonly inputs = $derived({
    connected: this.isConnected,
    responding: this.responding,
    paused: this.status ? this.status.paused : null,
    longGone: this.downBanner,
    restarting: this.restarting,
    reason: engine.reason,
    stuckLong: this.stuckLong
  });
  readonly phase = $derived(enginePhase(this.inputs));
  readonly chip = $derived(chipView(this.phase, this.status !== null, slowStart(engine.reason)));
  readonly showDownBanner = $derived(this.shell && bannerShown(this.phase, this.inputs));
  readonly showStuckBanner = $derived(this.shell && stuckBannerShown(this.phase, this.inputs));
  /** Whether a restart is offered: the engine stays down or stays stuck. */
  readonly offerRestart = $derived(this.showDownBanner || this.showStuckBanner);

  /** The effects that keep the page-wide engine state and the stuck timer; called while the page shell is set up. */
  track(): void {
    $effect(() => {
      engine.phase = this.phase;
    });
    // An engine that keeps not responding is offered a restart after a while;
    // the offer stays through the restart and goes with any answer.
    $effect(() => {
      if (this.phase === 'unresponsive') {
        if (untrack(() => this.stuckLong)) return;
        const timer = setTimeout(() => (this.stuckLong = true), STUCK_BANNER_MS);
        return () => clearTimeout(timer);
      }
      if (this.phase !== 'starting') this.stuckLong = false;
    });
  }

  // Why the engine is down: shown in the banner at once; after a restart that
  // did not bring it back, also said as the restart's outcome.
  engineDown(reason: DownReason): void {
    if (this.isConnected) return;
    engine.reason = reason;
    // A new start under way is what a restart brings, not its failure.
    if (this.restarting && reason.kind !== 'starting') {
      this.#cancelRestartTimer();
      this.restarting = false;
      pushToast(formatMessage('engine.restartFailed', { values: { reason: downReasonText(reason) } }), 'error', { engine: true });
    }
  }

  // The down banner shows after four seconds without a connection; any answer hides it.
  setConnected(value: boolean): void {
    this.#publish(value);
    if (value) {
      // What was said about the engine being away no longer holds, and
      // views that could not load meanwhile load again.
      if (!this.isConnected) {
        page.dismissEngineToasts();
        if (this.#seenAway) announceEngineBack();
      }
      this.isConnected = true;
      engine.reason = null;
      this.downBanner = false;
      if (this.#downTimer !== null) clearTimeout(this.#downTimer);
      this.#downTimer = null;
      return;
    }
    this.#seenAway = true;
    if (this.isConnected || (this.#downTimer === null && !this.downBanner)) {
      this.isConnected = false;
      if (this.#downTimer !== null) clearTimeout(this.#downTimer);
      this.#downTimer = setTimeout(() => {
        this.#downTimer = null;
        if (!this.isConnected && !this.#disposed) this.downBanner = true;
      }, DOWN_BANNER_MS);
    }
  }

  async refreshStatus(): Promise<void> {
    try {
      const s = await daemonApi.status();
      if (this.#disposed) return;
      this.status = s;
      page.engineUptime(s.uptime_secs);
      this.setConnected(true);
      this.#onStatus();
    } catch (e) {
      if (this.#disposed) return;
      // Connected but silent is not gone: the chip says so, no down banner.
      if (e instanceof EngineNotRespondingError) this.setResponding(false);
      else this.setConnected(false);
    }
  }

  // The engine stopped or started answering while connected.
  setResponding(value: boolean): void {
    if (value === this.responding) return;
    this.responding = value;
    this.#publish(this.isConnected);
    if (value) {
      page.dismissEngineToasts();
      this.refreshStatus();
    }
  }

  // What the page offers: an engine that answers and whose events reach it.
  #publish(connected: boolean): void {
    page.connected = connected && this.responding && this.eventsFlow;
  }

  /** A new connection, or none: whether the last one answered is past. */
  connection(up: boolean): void {
    this.responding = true;
    this.eventsFlow = up;
    this.setConnected(up);
    if (up) {
      this.#cancelRestartTimer();
      this.restarting = false;
      this.refreshStatus();
    }
  }

  #cancelRestartTimer(): void {
    if (this.#restartTimer !== null) clearTimeout(this.#restartTimer);
    this.#restartTimer = null;
  }

  async restart(): Promise<void> {
    this.restarting = true;
    this.#cancelRestartTimer();
    try {
      await shellApi.restartEngine();
    } catch {
      this.restarting = false;
      return;
    }
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = null;
      this.restarting = false;
    }, RESTART_WAIT_MS);
  }

  dispose(): void {
    this.#disposed = true;
    this.#cancelRestartTimer();
    if (this.#downTimer !== null) clearTimeout(this.#downTimer);
    if (currentLink.link === this) currentLink.link = null;
  }
}

/** The page shell's link while it is mounted: dialogs in front of the banner offer its restart themselves. */
export const currentLink = $state<{ link: EngineLink | null }>({ link: null });
