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
