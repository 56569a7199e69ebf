export type Platform = 'windows' | 'macos' | 'linux';

export function platformOf(userAgent: string | null | undefined): Platform {
  const ua = (userAgent ?? '').toLowerCase();
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('mac')) return 'macos';
  return 'linux';
}

/** The platform the page runs on, from the web view's user agent. */
export function currentOs(): Platform {
  return platformOf(typeof navigator === 'undefined' ? '' : navigator.userAgent);
}

export function tagsSupported(platform: Platform = currentOs()): boolean {
  return platform !== 'windows';
}
