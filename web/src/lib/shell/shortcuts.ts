// The page's keys and wheel: Ctrl/⌘ with +, − and 0 (and the wheel) zoom,
// Ctrl/⌘ with 1–7 switch views. Nothing works while the welcome tour is open
// but the wheel; zoom works over a dialog, switching views does not.
import { tick } from 'svelte';
import { resetZoom, zoomIn, zoomOut } from './appearance.svelte';
import { views, type ViewId } from './nav';
import { isTab, tabbable } from '../components/trap';

export interface ShortcutHost {
  tourOpen: () => boolean;
  show: (view: ViewId) => void;
}

// The window holds nothing but the page: a Tab past its last control would
// rest on the page's edge, a stop that shows nothing. It comes round to the
// first control instead, as in a dialog.
function wrapFocus(e: KeyboardEvent) {
  const list = tabbable(document.body);
  if (!list.length) return;
  const active = document.activeElement;
  const edge = e.shiftKey ? list[0] : list[list.length - 1];
  if (active !== edge) return;
  e.preventDefault();
  (e.shiftKey ? list[list.length - 1] : list[0]).focus();
}

export function installShortcuts(host: ShortcutHost): () => void {
  function onkeydown(e: KeyboardEvent) {
    if (host.tourOpen()) return;
    const mod = e.ctrlKey || e.metaKey;
    if (mod && (e.key === '=' || e.key === '+')) {
      e.preventDefault();
      zoomIn();
      return;
    }
    if (mod && e.key === '-') {
      e.preventDefault();
      zoomOut();
      return;
    }
    if (mod && e.key === '0') {
      e.preventDefault();
      resetZoom();
      return;
    }
    if (document.querySelector('[aria-modal="true"]')) return;
    if (isTab(e) && !e.ctrlKey && !e.altKey && !e.metaKey) {
      wrapFocus(e);
      return;
    }
    if (mod && /^[1-7]$/.test(e.key)) {
      e.preventDefault();
      const view = views[Number(e.key) - 1];
      host.show(view);
      // Help is opened from the keys to look something up: its search takes them.
      if (view === 'help') void tick().then(() => document.getElementById('help-search')?.focus());
    }
  }
  const onwheel = (e: WheelEvent) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    if (e.deltaY < 0) zoomIn();
    else if (e.deltaY > 0) zoomOut();
  };
  window.addEventListener('keydown', onkeydown);
  window.addEventListener('wheel', onwheel, { passive: false });
  return () => {
    window.removeEventListener('keydown', onkeydown);
    window.removeEventListener('wheel', onwheel);
  };
}
