// The one focus trap of the page's dialogs: the focus starts on the first
// control, Tab and Shift+Tab cycle through what can take the focus inside,
// the focus goes back to the opener on close, and an Escape that nothing
// inside used goes to the dialog. The keys are read on the window so they
// still work when the focused element was removed and the focus fell to the
// page; only the topmost open dialog answers them.
import type { ActionReturn } from 'svelte/action';

export interface TrapOptions {
  /** Called for an Escape nothing inside handled; without it Escape is left alone. */
  onescape?: () => void;
  /** A selector for what takes the focus on opening; the first control otherwise (the dialog itself without one). */
  initial?: string;
}

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
const open: HTMLElement[] = [];

/** What Tab reaches inside `root`: enabled, shown, not taken out of the order, not inert. */
export function tabbable(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex !== -1 && el.getClientRects().length > 0 && !el.closest('[inert]')
  );
}

/**
 * Tab, with or without Shift. The desktop's web view reports Shift+Tab (the
 * X key "ISO_Left_Tab") with the key "Unidentified": only its code says Tab.
 */
export function isTab(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || (e.code === 'Tab' && e.key === 'Unidentified');
}

export function trap(node: HTMLElement, options: TrapOptions = {}): ActionReturn<TrapOptions | undefined> {
  let opts = options;
  const opener = document.activeElement as HTMLElement | null;
  open.push(node);
  // Focus starts inside, on a control: a keyboard user can act at once
  // instead of tabbing through the whole dialog from its edge.
  ((opts.initial ? node.querySelector<HTMLElement>(opts.initial) : null) ?? tabbable(node)[0] ?? node).focus();

  function onkeydown(e: KeyboardEvent) {
    if (open[open.length - 1] !== node || e.defaultPrevented) return;
    if (e.key === 'Escape') {
      if (!opts.onescape) return;
      e.preventDefault();
      opts.onescape();
      return;
    }
    if (!isTab(e) || e.ctrlKey || e.altKey || e.metaKey) return;
    const list = tabbable(node);
    if (!list.length) return;
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement as HTMLElement | null;
    if (!active || !node.contains(active) || active === node) {
      e.preventDefault();
      (e.shiftKey ? last : first).focus();
    } else if (e.shiftKey && active === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  }
  window.addEventListener('keydown', onkeydown);

  return {
    update(next) {
      opts = next ?? {};
    },
    destroy() {
      window.removeEventListener('keydown', onkeydown);
      const at = open.lastIndexOf(node);
      if (at >= 0) open.splice(at, 1);
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    }
  };
}
