// The web view looks up a font the first time the page shows text at a size and
// weight (of a font stack) it has not shown before: 10-20 ms on a system with a
// few hundred font families, inside the style work of that frame. A keystroke
// in the rules search that brings such text on screen for the first time pays
// it on top of its own work. So, while the page is idle after its start, each
// such pairing is laid out once in an element nobody sees or hears, and the
// lookups are done before anyone types.
//
// Asking the font loading interface ahead (document.fonts) does not do it: it
// answers for the page's own web fonts at once and leaves the system's lookup
// to the first layout of such text.
//
// The pairings the rules list, its search and its filters can bring in that the
// list at the start does not show (the start's own texts are looked up anyway).
// Each entry is the classes of one face; keep it in step with the styles named.
export const WARM_FACES: readonly string[] = [
  // The line that says no rule matches (the empty state's title).
  'text-base font-semibold',
  // A trial rule's chip (global `.chip`).
  'chip',
  // The chip of a rule an earlier rule keeps from running (RuleRow's `.warn-chip`).
  'text-[0.65rem] font-semibold',
  // The filter panel: its headings, and the file type field with its menu.
  'text-[0.7rem] font-semibold',
  'font-mono text-xs'
];

// Short, with capitals, lower case and digits, as the texts it stands for.
const SAMPLE = 'Aa 09';

export interface WarmupScheduler {
  /** Runs `fn` when the page has nothing else to do (after the start, between frames). */
  idle(fn: () => void): void;
}

/** Idle callbacks where the web view has them; else the time right after a frame. */
export const pageIdle: WarmupScheduler = {
  idle(fn) {
    const w = window as Window & { requestIdleCallback?: (cb: () => void) => number };
    if (typeof w.requestIdleCallback === 'function') w.requestIdleCallback(fn);
    else requestAnimationFrame(() => setTimeout(fn, 0));
  }
};

/**
 * Lays out each face of `faces` once, one face per idle turn, in one off-screen
 * element that is hidden from screen readers, takes no focus or pointer, and is
 * removed after the last face. Returns a function that stops it early.
 */
export function warmFaces(faces: readonly string[] = WARM_FACES, scheduler: WarmupScheduler = pageIdle): () => void {
  let stopped = false;
  let holder: HTMLElement | null = null;
  const finish = () => {
    stopped = true;
    holder?.remove();
    holder = null;
  };
  const step = (i: number) => {
    if (stopped) return;
    if (i >= faces.length) return finish();
    if (!holder) {
      holder = document.createElement('div');
      holder.dataset.fontWarmup = '';
      holder.setAttribute('aria-hidden', 'true');
      holder.inert = true;
      // Fixed, so it never widens the page's scroll area; left of the window in either direction of writing.
      holder.style.cssText = 'position:fixed;top:0;left:-10000px;white-space:nowrap;pointer-events:none;user-select:none';
      document.body.appendChild(holder);
    }
    const span = document.createElement('span');
    span.className = faces[i];
    span.textContent = SAMPLE;
    holder.appendChild(span);
    // Style and layout now, in this idle turn, not in the next frame.
    void span.getBoundingClientRect();
    scheduler.idle(() => step(i + 1));
  };
  scheduler.idle(() => step(0));
  return finish;
}
