// Calls back on pointer presses outside an element (closes open popups).
export function clickOutside(element: HTMLElement, callback: () => void) {
  let current = callback;
  const onDown = (e: PointerEvent) => {
    if (!element.contains(e.target as Node)) current();
  };
  window.addEventListener('pointerdown', onDown, true);
  return {
    update(next: () => void) {
      current = next;
    },
    destroy() {
      window.removeEventListener('pointerdown', onDown, true);
    }
  };
}
