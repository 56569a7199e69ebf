// Builds the editor test page into test-results/editor-host (not shipped).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { svelte, vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

const here = path.dirname(fileURLToPath(import.meta.url));
export const hostRoot = path.resolve(here, '../../../test-results/editor-host');

export async function buildHost() {
  await build({
    root: here,
    base: './',
    configFile: false,
    logLevel: 'warn',
    plugins: [tailwindcss(), svelte({ configFile: false, preprocess: vitePreprocess() })],
    build: { outDir: hostRoot, emptyOutDir: true, minify: false }
  });
  return hostRoot;
}
