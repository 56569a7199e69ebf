// Hooks of the welcome tour, release notes, tips and updates that the page
// shell calls. The onboarding and about views fill these in; until then they
// keep the shell's decisions well-defined (no notes, tips from storage).
import { writable } from 'svelte/store';

const ONBOARD_PREFIX = 'quarrin:onboarding:';

function read(key: string): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function onboardingSeen(id: string): boolean {
  return read(ONBOARD_PREFIX + id) != null;
}

export function markOnboardingSeen(id: string): void {
  try {
    localStorage.setItem(ONBOARD_PREFIX + id, '1');
  } catch {
    // shown again next time
  }
}

export const releaseNotesOpen = writable(false);
export const tipsEnabled = writable(read('quarrin:tipsEnabled') !== 'false');

export function hasReleaseNotes(_version: string): boolean {
  return false;
}

export function nextTipNumber(): number {
  const n = Number(read('quarrin:tipIndex'));
  const cur = Number.isFinite(n) ? n : 0;
  try {
    localStorage.setItem('quarrin:tipIndex', String(cur + 1));
  } catch {
    // the same tip may show again
  }
  return (((cur % 20) + 20) % 20) + 1;
}

export { checkForUpdates } from '../about/updater';
