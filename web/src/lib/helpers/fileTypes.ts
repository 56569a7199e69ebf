// File-type groups that a FileType condition understands as "{group}" tokens.
export type FileGroup = 'images' | 'audio' | 'video' | 'archives' | 'documents' | 'code';

export const fileGroups: readonly FileGroup[] = ['images', 'audio', 'video', 'archives', 'documents', 'code'];

export const fileTypeGroups: Readonly<Record<FileGroup, readonly string[]>> = Object.freeze({
  images: [
    'png',
    'jpg',
    'jpeg',
    'gif',
    'webp',
    'bmp',
    'tiff',
    'tif',
    'heic',
    'heif',
    'svg',
    'ico',
    'avif',
    'raw',
    'cr2',
    'nef',
    'arw',
    'dng'
  ],
  audio: ['mp3', 'flac', 'wav', 'ogg', 'm4a', 'aac', 'wma', 'aiff', 'alac', 'opus'],
  video: ['mp4', 'mov', 'mkv', 'avi', 'wmv', 'flv', 'webm', 'm4v', 'mpg', 'mpeg', '3gp'],
  archives: ['zip', 'rar', '7z', 'tar', 'gz', 'gzip', 'bz2', 'xz', 'zst', 'tgz', 'jar'],
  documents: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'txt', 'md', 'rtf', 'odt', 'ods', 'odp', 'csv', 'epub'],
  code: [
    'rs',
    'ts',
    'tsx',
    'js',
    'jsx',
    'mjs',
    'cjs',
    'py',
    'go',
    'java',
    'kt',
    'c',
    'h',
    'cpp',
    'cs',
    'rb',
    'php',
    'swift',
    'sh',
    'sql',
    'html',
    'css',
    'json',
    'yaml',
    'yml',
    'toml',
    'xml'
  ]
});

export const extensionGroup: ReadonlyMap<string, FileGroup> = (() => {
  const m = new Map<string, FileGroup>();
  for (const g of fileGroups) for (const ext of fileTypeGroups[g]) if (!m.has(ext)) m.set(ext, g);
  return m;
})();

// Descriptions are fixed English on purpose: they list extensions, not prose.
export const groupTokenOptions: readonly { value: string; desc: string }[] = [
  { value: '{images}', desc: 'pictures — png, jpg, gif…' },
  { value: '{audio}', desc: 'music — mp3, flac, wav…' },
  { value: '{video}', desc: 'videos — mp4, mov, mkv…' },
  { value: '{archives}', desc: 'zip, rar, 7z, tar…' },
  { value: '{documents}', desc: 'pdf, docx, txt, md…' },
  { value: '{code}', desc: 'source files — rs, ts, py…' }
];

const groupAliases: Readonly<Record<FileGroup, readonly string[]>> = {
  images: ['images', 'image', 'pictures', 'photos', 'pics'],
  audio: ['audio', 'music', 'sound'],
  video: ['video', 'videos', 'movies'],
  archives: ['archives', 'archive', 'compressed'],
  documents: ['documents', 'document', 'docs'],
  code: ['code', 'source']
};

const TOKEN = /^\{([a-z]+)\}$/;

export function isGroupToken(text: string): boolean {
  return TOKEN.test(text.trim());
}

export function groupOfToken(text: string): FileGroup | null {
  const m = TOKEN.exec(text.trim());
  if (!m) return null;
  for (const g of fileGroups) if (groupAliases[g].includes(m[1])) return g;
  return null;
}

/** Cleans one typed file-type entry; the result may be empty. */
export function normalizeExtension(text: string): string {
  const low = text.trim().toLowerCase();
  if (isGroupToken(low)) return low;
  return text
    .toLowerCase()
    .replace(/[^a-z0-9.]/g, '')
    .replace(/^\.+|\.+$/g, '')
    .replace(/\.{2,}/g, '.');
}

export function bareExtension(text: string): string {
  return text.replace(/^\.+/, '').toLowerCase();
}
