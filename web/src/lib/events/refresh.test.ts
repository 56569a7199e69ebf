import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../tests/fixtures/bridge.mjs';

const win: object = {};
installFakeBridge(win);
(globalThis as unknown as { window: unknown }).window = win;
win.__answer = () => null;
const emit = win.__emit;

const { createRefresher, refreshOn, REFRESH_GAP_MS } = await import('./refresh');

const acted = { type: 'Acted', data: { rule_name: 'r', file: '/f', ok: true, simulated: false, batch_id: '' } };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('refresher', () => {
  it('turns 300 requests at once into one prompt refresh and one after the gap', async () => {
    const refresh = vi.fn(async () => {});
    const r = createRefresher(refresh);
    for (let i = 0; i < 300; i++) r.request();
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('keeps its pace when the wall clock is set back an hour', async () => {
    const refresh = vi.fn(async () => {});
    const r = createRefresher(refresh);
    r.request();
    await vi.advanceTimersByTimeAsync(0);
    vi.setSystemTime(Date.now() - 3600 * 1000);
    r.request();
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 2);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('refreshes a lone request at once and not again', async () => {
    const refresh = vi.fn(async () => {});
    const r = createRefresher(refresh);
    r.request();
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('spreads a long burst at most once per gap and ends with a refresh after the last request', async () => {
    let done = 0;
    const starts: number[] = [];
    const refresh = vi.fn(async () => {
      starts.push(Date.now());
    });
    const r = createRefresher(refresh);
    const t0 = Date.now();
    // 300 events over three seconds, one every 10 ms.
    for (let i = 0; i < 300; i++) {
      r.request();
      done = i;
      await vi.advanceTimersByTimeAsync(10);
    }
    const lastRequest = Date.now();
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    expect(done).toBe(299);
    expect(starts.length).toBeLessThanOrEqual(Math.ceil((lastRequest - t0) / REFRESH_GAP_MS) + 1);
    expect(starts.length).toBeGreaterThan(2);
    for (let i = 1; i < starts.length; i++) expect(starts[i] - starts[i - 1]).toBeGreaterThanOrEqual(REFRESH_GAP_MS);
    expect(starts[starts.length - 1]).toBeGreaterThanOrEqual(lastRequest - REFRESH_GAP_MS);
  });

  it('never runs two refreshes at a time, and refreshes once more after a slow one', async () => {
    let inFlight = 0;
    let most = 0;
    const refresh = vi.fn(
      () =>
        new Promise<void>((resolve) => {
          inFlight++;
          most = Math.max(most, inFlight);
          setTimeout(() => {
            inFlight--;
            resolve();
          }, 2000);
        })
    );
    const r = createRefresher(refresh);
    r.request();
    await vi.advanceTimersByTimeAsync(500);
    for (let i = 0; i < 50; i++) r.request();
    await vi.advanceTimersByTimeAsync(10000);
    expect(most).toBe(1);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('keeps going after a failed refresh', async () => {
    const refresh = vi.fn(async () => {
      throw new Error('daemon gone');
    });
    const r = createRefresher(refresh);
    r.request();
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 2);
    r.request();
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('drops a pending refresh when disposed', async () => {
    const refresh = vi.fn(async () => {});
    const r = createRefresher(refresh);
    r.request();
    r.request();
    r.dispose();
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    r.request();
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});

describe('refreshOn', () => {
  it('refreshes for the named events and a regained connection only', async () => {
    const refresh = vi.fn(async () => {});
    const stop = refreshOn(['Acted'], refresh);
    await vi.advanceTimersByTimeAsync(0);
    emit('daemon-event', { type: 'RulesChanged' });
    emit('daemon-connection', false);
    expect(refresh).not.toHaveBeenCalled();
    for (let i = 0; i < 300; i++) emit('daemon-event', acted);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    expect(refresh).toHaveBeenCalledTimes(2);
    emit('daemon-connection', true);
    expect(refresh).toHaveBeenCalledTimes(3);
    emit('daemon-event', acted);
    stop();
    await vi.advanceTimersByTimeAsync(REFRESH_GAP_MS * 10);
    emit('daemon-event', acted);
    expect(refresh).toHaveBeenCalledTimes(3);
  });
});
