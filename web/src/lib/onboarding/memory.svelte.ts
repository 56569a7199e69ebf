// The small local-storage memory behind the welcome tour, the tips and the
// release notes. Without local storage reads count as absent and writes are
// skipped, so nothing here can fail the page.
const TIPS_KEY = 'quarrin:tipsEnabled';
const TIP_INDEX_KEY = 'quarrin:tipIndex';
const ONBOARDING_PREFIX = 'quarrin:onboarding:';
export const WELCOME_TOUR = 'welcome:v1';
const TIP_COUNT = 20;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // a full or blocked storage only forgets this
  }
}

class OnboardingState {
  /** Tips are on unless the stored value is exactly "0". */
  tipsEnabled = $state(read(TIPS_KEY) !== '0');
  /** True while the release-notes dialog is wanted (start-up rule or the About link). */
  releaseNotesOpen = $state(false);
}

export const onboarding = new OnboardingState();

export function setTipsEnabled(on: boolean): void {
  onboarding.tipsEnabled = on;
  write(TIPS_KEY, on ? '1' : '0');
}

/** Advances the shown-tips counter and returns the tip to show, 1 to 20. */
export function nextTipNumber(): number {
  const raw = read(TIP_INDEX_KEY);
  const parsed = raw == null || raw.trim() === '' ? 0 : Number(raw);
  const n = Number.isFinite(parsed) ? Math.trunc(parsed) : 0;
  write(TIP_INDEX_KEY, String(n + 1));
  return (((n % TIP_COUNT) + TIP_COUNT) % TIP_COUNT) + 1;
}

/** Without local storage every piece of onboarding counts as seen (it could never be marked). */
export function onboardingSeen(key: string): boolean {
  const st = storage();
  if (!st) return true;
  try {
    return st.getItem(ONBOARDING_PREFIX + key) === '1';
  } catch {
    return true;
  }
}

export function markOnboardingSeen(key: string): void {
  write(ONBOARDING_PREFIX + key, '1');
}

export function clearOnboarding(): void {
  const st = storage();
  if (!st) return;
  try {
    const keys: string[] = [];
    for (let i = 0; i < st.length; i++) {
      const k = st.key(i);
      if (k && k.startsWith(ONBOARDING_PREFIX)) keys.push(k);
    }
    for (const k of keys) st.removeItem(k);
  } catch {
    // nothing to clear
  }
}
