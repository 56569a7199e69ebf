// Hooks of the welcome tour, release notes, tips and updates that the page
// shell calls. The onboarding memory and release notes live in ../onboarding;
// the about view's updater fills in the update check.
export {
  onboardingSeen,
  markOnboardingSeen,
  clearOnboarding,
  onboarding,
  setTipsEnabled,
  nextTipNumber
} from '../onboarding/memory.svelte';
export { hasReleaseNotes } from '../onboarding/releaseNotes';

export { checkForUpdates } from '../about/updater.svelte';
import { hasReleaseNotes as notesFor } from '../onboarding/releaseNotes';
import { nextTipNumber as tipAfter, onboarding as memory } from '../onboarding/memory.svelte';

/**
 * The first-run decision for the running version: its release notes when the
 * user has not seen them, else a tip unless the tour opened at this start.
 * Returns the tip number to show (0: none). Done once per page load.
 */
export function decideFirstRun(version: string, tourShownAtStart: boolean): number {
  let st: Storage;
  try {
    if (typeof localStorage === 'undefined') return 0;
    st = localStorage;
  } catch {
    return 0;
  }
  let tip = 0;
  try {
    if (st.getItem('quarrin:notesSeen') !== version && notesFor(version)) memory.releaseNotesOpen = true;
    else if (!tourShownAtStart && memory.tipsEnabled) tip = tipAfter();
    st.setItem('quarrin:notesSeen', version);
  } catch {
    // storage refused: decide again next load
  }
  return tip;
}
