// The page's colour theme and interface zoom; both persist in local storage.
import { inDesktopShell, windowApi } from '../api';

export type Theme = 'dark' | 'light';
const THEME_KEY = 'theme';
const ZOOM_KEY = 'quarrin:zoom';
export const ZOOM_MIN = 0.7;
export const ZOOM_MAX = 1.6;

function read(key: string): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key);
  } catch {
    return null;
  }
}
function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // kept for this page load only
  }
}

export function parseTheme(stored: string | null): Theme {
  return stored === 'light' || stored === 'dark' ? stored : 'dark';
}

export function clampZoom(scale: number): number {
  const rounded = Math.round(scale * 100) / 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

export function parseZoom(stored: string | null): number {
  if (stored == null || stored.trim() === '') return 1;
  const n = Number(stored);
  if (!Number.isFinite(n) || n < ZOOM_MIN || n > ZOOM_MAX) return 1;
  return Math.round(n * 100) / 100;
}

class Appearance {
  theme = $state<Theme>(parseTheme(read(THEME_KEY)));
  zoom = $state(parseZoom(read(ZOOM_KEY)));
}

export const appearance = new Appearance();

export function applyTheme(t: Theme): void {
  appearance.theme = t;
  if (typeof document !== 'undefined') document.documentElement.classList.toggle('light', t === 'light');
  write(THEME_KEY, t);
  if (inDesktopShell()) windowApi.setTheme(t).catch(() => {});
}

export function toggleTheme(): void {
  applyTheme(appearance.theme === 'light' ? 'dark' : 'light');
}

export function applyZoom(scale: number): void {
  const z = clampZoom(scale);
  appearance.zoom = z;
  if (typeof document !== 'undefined') {
    const root = document.documentElement;
    root.style.removeProperty('zoom');
    root.style.fontSize = `${z * 16}px`;
  }
  write(ZOOM_KEY, String(z));
}

export const zoomIn = () => applyZoom(appearance.zoom + 0.1);
export const zoomOut = () => applyZoom(appearance.zoom - 0.1);
export const resetZoom = () => applyZoom(1);
