// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { WARM_FACES, warmFaces, type WarmupScheduler } from './fontWarmup';

// Idle turns run only when the test says so.
function manual() {
  const queue: (() => void)[] = [];
  const scheduler: WarmupScheduler = { idle: (fn) => void queue.push(fn) };
  const turn = () => {
    const fn = queue.shift();
    if (!fn) throw new Error('no idle turn waiting');
    fn();
  };
  return { scheduler, queue, turn };
}
const holder = () => document.querySelector<HTMLElement>('[data-font-warmup]');

afterEach(() => {
  document.body.innerHTML = '';
});

describe('font warm-up', () => {
  it('lays out one face per idle turn in a hidden element, then removes it', () => {
    const { scheduler, queue, turn } = manual();
    const faces = ['text-base font-semibold', 'chip', 'font-mono text-xs'];
    warmFaces(faces, scheduler);
    // Nothing happens before the page idles.
    expect(holder()).toBeNull();
    const seen: string[][] = [];
    for (let i = 0; i < faces.length; i++) {
      turn();
      const h = holder();
      expect(h).not.toBeNull();
      expect(h!.getAttribute('aria-hidden')).toBe('true');
      expect(h!.inert).toBe(true);
      expect(h!.style.position).toBe('fixed');
      expect(h!.style.pointerEvents).toBe('none');
      expect(h!.querySelectorAll('a, button, input, [tabindex]').length).toBe(0);
      seen.push([...h!.children].map((c) => c.className));
    }
    expect(seen).toEqual([faces.slice(0, 1), faces.slice(0, 2), faces]);
    turn();
    expect(holder()).toBeNull();
    expect(queue.length).toBe(0);
    expect(document.body.childElementCount).toBe(0);
  });

  it('stopped midway, removes its element and adds no more', () => {
    const { scheduler, queue, turn } = manual();
    const stop = warmFaces(WARM_FACES, scheduler);
    turn();
    expect(holder()).not.toBeNull();
    stop();
    expect(holder()).toBeNull();
    while (queue.length) turn();
    expect(document.body.childElementCount).toBe(0);
  });

  it('stopped before the first idle turn, never adds it', () => {
    const { scheduler, queue, turn } = manual();
    warmFaces(WARM_FACES, scheduler)();
    while (queue.length) turn();
    expect(document.body.childElementCount).toBe(0);
  });
});
