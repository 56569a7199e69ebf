import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // The desktop program serves every path it does not know with index.html,
    // so the whole app is one document and routes live in the hash.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    router: { type: 'hash' },
    paths: { relative: true },
    output: { bundleStrategy: 'split' }
  }
};

export default config;
