import { page } from '../state/page.svelte';
import { inDesktopShell, windowApi } from '../api';

let loaded = false;

/** Fills `page.homeDir` once per page load from the shell's path query. */
export async function loadHomeDir(): Promise<void> {
  if (loaded || !inDesktopShell()) return;
  loaded = true;
  try {
    const home = await windowApi.homeDir();
    if (typeof home === 'string') page.homeDir = home;
  } catch {
    // paths then show in full
  }
}
