// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ChipInputHost from './testing/ChipInputHost.svelte';
import SelectBox from './SelectBox.svelte';
import ModalHost from './testing/ModalHost.svelte';
import PathChip from '../components/PathChip.svelte';
import ToggleSwitch from '../components/ToggleSwitch.svelte';
import { page } from '../state/page.svelte';
import { normalizeExtension } from '../helpers/fileTypes';

const mounted: Record<string, unknown>[] = [];
function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const inst = mount(component as never, { target, props });
  mounted.push(inst);
  flushSync();
  return target;
}
afterEach(() => {
  for (const m of mounted.splice(0)) unmount(m);
  document.body.innerHTML = '';
});

function key(el: Element, k: string, opts: KeyboardEventInit = {}) {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...opts });
  el.dispatchEvent(e);
  flushSync();
  return e;
}
function type(input: HTMLInputElement, text: string) {
  for (const ch of text) {
    const e = key(input, ch);
    if (e.defaultPrevented) continue;
    input.value += ch;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  }
}
function paste(input: HTMLInputElement, text: string) {
  const e = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  e.clipboardData = { getData: () => text };
  input.dispatchEvent(e);
  flushSync();
}
const chips = (root: Element) =>
  [...root.querySelectorAll('button[aria-label^="Remove "]')].map((b) => b.getAttribute('aria-label')!.slice(7));

describe('ChipInput', () => {
  it('adds cleaned extensions on space, comma and paste, once each', () => {
    const root = render(ChipInputHost, { stripLeadingDot: true, transform: normalizeExtension });
    const input = root.querySelector('input')!;
    type(input, '.mp3 ');
    expect(chips(root)).toEqual(['mp3']);
    paste(input, 'jpg, png gif');
    expect(chips(root)).toEqual(['mp3', 'jpg', 'png', 'gif']);
    type(input, 'mp3,');
    expect(chips(root)).toEqual(['mp3', 'jpg', 'png', 'gif']);
    key(input, 'Backspace');
    expect(chips(root)).toEqual(['mp3', 'jpg', 'png']);
  });

  it('keeps spaces inside monospace patterns', () => {
    const root = render(ChipInputHost, { mono: true });
    const input = root.querySelector('input')!;
    type(input, 'My Docs *.tmp');
    expect(chips(root)).toEqual([]);
    key(input, 'Enter');
    expect(chips(root)).toEqual(['My Docs *.tmp']);
  });

  it('shows outside values as text', () => {
    const root = render(ChipInputHost, { initial: ['<b onclick=x>bold</b>'] });
    expect(chips(root)).toEqual(['<b onclick=x>bold</b>']);
    expect(root.querySelector('b')).toBeNull();
  });
});

describe('SelectBox', () => {
  const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ value: i, label: `Option ${i}` }));

  it('is searchable from nine options on, never when creatable', () => {
    for (const [n, searchable, creatable, want] of [
      [9, undefined, false, true],
      [8, undefined, false, false],
      [8, true, false, true],
      [9, true, true, false]
    ] as const) {
      const root = render(SelectBox, { options: opts(n), value: 0, onchange: () => {}, searchable, creatable });
      const opener = root.querySelector('button, input') as HTMLElement;
      opener.dispatchEvent(creatable ? new FocusEvent('focus') : new MouseEvent('click', { bubbles: true }));
      flushSync();
      const hasSearch = !!root.querySelector('[role="listbox"] input');
      expect(hasSearch, `${n} options`).toBe(want);
    }
  });

  it('wraps with the arrows, chooses with Enter and closes on an outside press', () => {
    const onchange = vi.fn();
    const root = render(SelectBox, { options: opts(3), value: 0, onchange });
    const button = root.querySelector('button')!;
    key(button, 'ArrowDown');
    expect(button.getAttribute('aria-expanded')).toBe('true');
    key(button, 'ArrowUp');
    key(button, 'Enter');
    expect(onchange).toHaveBeenCalledWith(2);
    key(button, 'Enter');
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    flushSync();
    expect(button.getAttribute('aria-expanded')).toBe('false');
    expect(onchange).toHaveBeenCalledTimes(1);
  });

  it('only closes on Enter when nothing matches', () => {
    const onchange = vi.fn();
    const root = render(SelectBox, { options: opts(9), value: 0, onchange });
    root.querySelector('button')!.click();
    flushSync();
    const search = root.querySelector('[role="listbox"] input') as HTMLInputElement;
    search.value = 'zzz';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(root.textContent).toContain('No matches.');
    key(search, 'Enter');
    expect(onchange).not.toHaveBeenCalled();
    expect(root.querySelector('[role="listbox"]')).toBeNull();
  });
});

describe('ModalDialog', () => {
  it('closes once on Escape and not on a click inside the card', () => {
    const onclose = vi.fn();
    const root = render(ModalHost, { onclose, withButtons: true });
    const card = root.querySelector('[role="dialog"]')!;
    (card.querySelector('p') as HTMLElement).click();
    expect(onclose).not.toHaveBeenCalled();
    key(card, 'Escape');
    expect(onclose).toHaveBeenCalledTimes(1);
    (card.parentElement as HTMLElement).click();
    expect(onclose).toHaveBeenCalledTimes(2);
  });

  it('keeps Tab inside the card', () => {
    const root = render(ModalHost, { onclose: () => {}, withButtons: true });
    const [first, , last] = [...root.querySelectorAll('[role="dialog"] button')] as HTMLElement[];
    last.focus();
    key(last, 'Tab');
    expect(document.activeElement).toBe(first);
    key(first, 'Tab', { shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it('lets Tab alone without focusable content', () => {
    const root = render(ModalHost, { onclose: () => {}, withButtons: false });
    const e = key(root.querySelector('[role="dialog"]')!, 'Tab');
    expect(e.defaultPrevented).toBe(false);
  });
});

describe('small components', () => {
  it('PathChip shows the base name and the full path as hover text', () => {
    page.homeDir = '/home/ann';
    const root = render(PathChip, { path: '/home/ann/a/b.txt', basename: true, chip: true });
    const chip = root.querySelector('.path-chip')!;
    expect(chip.textContent!.trim()).toBe('b.txt');
    expect(chip.getAttribute('title')).toBe('~/a/b.txt');
  });

  it('ToggleSwitch shows its state as pressed and reports clicks', () => {
    const onchange = vi.fn();
    const root = render(ToggleSwitch, { label: 'x', checked: true, onchange });
    const b = root.querySelector('button')!;
    expect(b.getAttribute('aria-pressed')).toBe('true');
    b.click();
    expect(onchange).toHaveBeenCalledTimes(1);
  });
});
