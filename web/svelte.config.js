import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

// The page's version is the project's (project(VERSION) in CMakeLists.txt),
// not the time of the build: it goes into the start chunk, whose hash every
// other chunk's name carries, so one commit built twice gives the same page.
function projectVersion() {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /project\(\s*quarrin\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake)?.[1];
  if (!version) throw new Error('CMakeLists.txt names no project version');
  return version;
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // The desktop program serves every path it does not know with index.html,
    // so the whole app is one document and routes live in the hash.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    router: { type: 'hash' },
    paths: { relative: true },
    output: { bundleStrategy: 'split' },
    version: { name: projectVersion() }
  }
};

export default config;
