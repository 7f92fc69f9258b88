/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The development server stands in for the embedded files while the page is
// worked on, so it must hold the page to the same rules the shell enforces,
// loosened only for the dev server's own script and socket.
export const DEV_CSP =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: appicon: http://appicon.localhost; " +
  'connect-src ipc: http://ipc.localhost http://127.0.0.1:5174 ws://127.0.0.1:5174; ' +
  "object-src 'none'; frame-src 'none'";

export const PROD_CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: appicon: http://appicon.localhost; connect-src ipc: http://ipc.localhost; " +
  "object-src 'none'; frame-src 'none'; base-uri 'self'";

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  server: {
    host: '127.0.0.1',
    port: 5174,
    strictPort: true,
    headers: { 'Content-Security-Policy': DEV_CSP },
  },
  build: {
    target: 'es2022',
    // The shell admits exactly one script by its hash; the preload polyfill
    // would be inlined into index.html and refused by the policy.
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['tests/support/setup.ts'],
  },
});
