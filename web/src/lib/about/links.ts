// The product's own addresses, and the replay of the welcome tour.
export const PRODUCT_SITE = 'https://quarrin.app/';
export const SUPPORT_MAIL = 'support@quarrin.app';

const ONBOARDING_PREFIX = 'quarrin:onboarding:';

/** Forgets which onboarding steps were seen, so the welcome tour starts from its first step. */
export function replayWelcomeTour(): void {
  try {
    if (typeof localStorage === 'undefined') return;
    const keys: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k.startsWith(ONBOARDING_PREFIX)) keys.push(k);
    }
    for (const k of keys) localStorage.removeItem(k);
  } catch {
    // storage refused: the tour still opens now
  }
}
