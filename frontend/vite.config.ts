/// <reference types="vitest/config" />
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vite';

// The development server stands in for the embedded files while the page is
// worked on, so it holds the page to the shell's rules, loosened only for its
// own script and socket. The policies are the shell's own (config/app.json), so
// the page is developed and tested under exactly what the shell serves.
import app_config from '../config/app.json';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  server: {
    host: '127.0.0.1',
    port: 5174,
    strictPort: true,
    headers: { 'Content-Security-Policy': app_config.security.devCsp },
  },
  build: {
    target: 'es2022',
    // The shell admits no inline script; the preload polyfill would be
    // inlined into index.html and refused by the policy. The screens fetched
    // later are scripts of their own under assets/, served from the app's
    // scheme like the first, each with its stylesheet, which Vite's loader
    // links and awaits before the screen's script runs.
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Vitest leaves one core to its main process, which only waits while the files run: on a
    // two-core machine that would run every file one after another.
    maxWorkers: availableParallelism(),
    // A limit that only guards against a hang: the default 5 s is less than a long run of fake
    // time (the sign-in's 900 s at 50 ms steps) takes on a loaded two-core machine, and a test cut
    // off there keeps running beside the next ones and fails them too.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    setupFiles: ['tests/support/setup.ts'],
    benchmark: { include: ['bench/**/*.bench.ts'] },
  },
});
