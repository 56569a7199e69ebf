import { writable } from 'svelte/store';

/** The user's home folder; empty until the page shell has asked the shell. */
export const homeDir = writable('');

const COLLAPSED_KEY = 'quarrin.collapsedGroups';

function readCollapsed(): Set<string> {
  try {
    if (typeof localStorage === 'undefined') return new Set();
    const raw = localStorage.getItem(COLLAPSED_KEY);
    if (raw == null) return new Set();
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? new Set(parsed.filter((x): x is string => typeof x === 'string')) : new Set();
  } catch {
    return new Set();
  }
}

/** Rule-group keys whose sections are collapsed in the rules list. */
export const collapsedGroups = writable<Set<string>>(readCollapsed());

export function toggleGroupCollapsed(key: string): void {
  collapsedGroups.update((cur) => {
    const next = new Set(cur);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    try {
      localStorage.setItem(COLLAPSED_KEY, JSON.stringify([...next]));
    } catch {
      // the set still works for this page load
    }
    return next;
  });
}
