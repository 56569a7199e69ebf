// Views of the page and the window events that switch between them.
export const views = ['rules', 'gallery', 'activity', 'dashboard', 'settings', 'help', 'about'] as const;
export type ViewId = (typeof views)[number];
export const mainViews: readonly ViewId[] = ['rules', 'gallery', 'activity', 'dashboard'];
export const bottomViews: readonly ViewId[] = ['settings', 'help', 'about'];

export function isView(x: unknown): x is ViewId {
  return typeof x === 'string' && (views as readonly string[]).includes(x);
}

export function navigate(view: string): void {
  window.dispatchEvent(new CustomEvent('quarrin:nav', { detail: view }));
}

export function onNavigate(handler: (view: unknown) => void): () => void {
  const fn = (e: Event) => handler((e as CustomEvent).detail);
  window.addEventListener('quarrin:nav', fn);
  return () => window.removeEventListener('quarrin:nav', fn);
}

export function openOnboarding(): void {
  window.dispatchEvent(new CustomEvent('quarrin:onboard'));
}

export function onOnboard(handler: () => void): () => void {
  const fn = () => handler();
  window.addEventListener('quarrin:onboard', fn);
  return () => window.removeEventListener('quarrin:onboard', fn);
}
