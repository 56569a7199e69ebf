import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [tailwindcss(), sveltekit()],
  // Component tests mount Svelte's client build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // A test's first dynamic import compiles its module; on a small, busy
    // machine that alone can pass vitest's 5 s default.
    testTimeout: 30000
  }
});
