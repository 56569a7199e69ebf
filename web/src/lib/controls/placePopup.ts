// Where a menu that opens from a control stands in the window. Menus are
// placed by the window (position: fixed), not by the boxes around them: a box
// that scrolls would clip them, and at a large zoom a menu laid out from its
// trigger ran under the side bar or past the window's bottom.

export interface Area {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface PopupPlace {
  /** From the window's top, when it opens downward; else null. */
  top: number | null;
  /** From the window's bottom, when it opens upward; else null. */
  bottom: number | null;
  left: number;
  /** Its width: what it wants, no more than the area holds. */
  width: number;
  /** The height the side it opens toward holds; its content scrolls beyond. */
  room: number;
}

/**
 * Below the trigger when its natural height fits there, else on the side with
 * more room; lined up with the trigger's start edge (`align` "start") or end
 * edge ("end") in the writing direction, moved to the other edge and then
 * within the area when it would leave it, and never wider than the area.
 */
export function placePopup(
  trigger: DOMRect,
  want: { width: number; height: number },
  area: Area,
  { align = 'start', rtl = false, gap = 8, offset = 3 }: { align?: 'start' | 'end'; rtl?: boolean; gap?: number; offset?: number } = {}
): PopupPlace {
  const below = area.bottom - trigger.bottom - offset - gap;
  const above = trigger.top - area.top - offset - gap;
  const up = want.height > below && above > below;
  const room = Math.max(0, up ? above : below);
  const width = Math.min(want.width, Math.max(0, area.right - area.left - 2 * gap));
  const fromLeft = (align === 'start') !== rtl;
  let left = fromLeft ? trigger.left : trigger.right - width;
  if (left + width > area.right - gap) left = trigger.right - width;
  if (left < area.left + gap) left = trigger.left;
  left = Math.max(area.left + gap, Math.min(left, area.right - gap - width));
  const inner = typeof window === 'undefined' ? area.bottom : window.innerHeight;
  return {
    top: up ? null : trigger.bottom + offset,
    bottom: up ? inner - trigger.top + offset : null,
    left,
    width,
    room
  };
}

/** The window's own area: without its scroll bar, below the page's title bar (its controls stay within reach). */
export function windowArea(): Area {
  const bar = document.querySelector('header[data-drag-region]')?.getBoundingClientRect();
  return { left: 0, top: bar ? Math.max(0, bar.bottom) : 0, right: document.documentElement.clientWidth, bottom: window.innerHeight };
}

/** The page's content area (beside the side bar, below the title bar) within the window. */
export function contentArea(): Area {
  const w = windowArea();
  const main = document.querySelector('main')?.getBoundingClientRect();
  if (!main) return w;
  return {
    left: Math.max(w.left, main.left),
    top: Math.max(w.top, main.top),
    right: Math.min(w.right, main.right),
    bottom: Math.min(w.bottom, main.bottom)
  };
}

/**
 * Keeps `node`, a menu opened from `anchor`, whole inside `area` (by default
 * the content area): placed with `placePopup`, as wide as its style asks and
 * the area holds, its height held to the room it has (it scrolls beyond), and
 * placed again while anything scrolls or the window changes.
 */
export function keepInArea(node: HTMLElement, opts: { anchor: HTMLElement; align?: 'start' | 'end'; area?: () => Area }) {
  let current = opts;
  const place = () => {
    node.style.position = 'fixed';
    node.style.width = '';
    node.style.maxHeight = '';
    node.style.overflowY = 'auto';
    const want = { width: node.offsetWidth, height: node.offsetHeight };
    const trigger = current.anchor.getBoundingClientRect();
    const rtl = getComputedStyle(current.anchor).direction === 'rtl';
    const at = inContainingBlock(node, placePopup(trigger, want, (current.area ?? contentArea)(), { align: current.align, rtl }));
    node.style.insetInline = 'auto';
    node.style.left = `${at.left}px`;
    node.style.top = at.top === null ? 'auto' : `${at.top}px`;
    node.style.bottom = at.bottom === null ? 'auto' : `${at.bottom}px`;
    node.style.width = `${at.width}px`;
    node.style.maxHeight = `${at.room}px`;
  };
  place();
  window.addEventListener('scroll', place, true);
  window.addEventListener('resize', place);
  return {
    update(next: typeof opts) {
      current = next;
      place();
    },
    destroy() {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    }
  };
}

/**
 * `at` in the terms of the box that `node`'s fixed position is taken from:
 * the window, or an ancestor with a filter, a backdrop filter or a transform
 * (a dialog's blurred backdrop is one), which would otherwise move the menu
 * by its own offset, past the window's edge.
 */
export function inContainingBlock(node: HTMLElement, at: PopupPlace): PopupPlace {
  for (let el = node.parentElement; el; el = el.parentElement) {
    const cs = getComputedStyle(el);
    const holds =
      cs.transform !== 'none' ||
      cs.filter !== 'none' ||
      (cs.backdropFilter ?? 'none') !== 'none' ||
      cs.perspective !== 'none' ||
      /paint|layout|strict|content/.test(cs.contain) ||
      /transform|filter/.test(cs.willChange);
    if (!holds) continue;
    const box = el.getBoundingClientRect();
    return {
      ...at,
      top: at.top === null ? null : at.top - box.top - el.clientTop,
      bottom: at.bottom === null ? null : at.bottom - (window.innerHeight - box.bottom),
      left: at.left - box.left - el.clientLeft
    };
  }
  return at;
}
