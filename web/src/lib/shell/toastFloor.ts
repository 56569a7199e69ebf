// A dialog's button row marked with use:keepToastsClear: the toasts stand above
// it while it is shown, so a toast never lies on Cancel or Save.
import { page } from '../state/page.svelte';

let next = 0;

export function keepToastsClear(node: HTMLElement): { destroy(): void } {
  const id = ++next;
  const measure = () => page.setToastFloor(id, Math.max(0, Math.ceil(window.innerHeight - node.getBoundingClientRect().top)));
  measure();
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
  observer?.observe(node);
  observer?.observe(document.documentElement);
  window.addEventListener('resize', measure);
  return {
    destroy() {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
      page.setToastFloor(id, null);
    }
  };
}
