/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { viteSingleFile } from 'vite-plugin-singlefile';

// One document with the whole script and style sheet inline; the other
// files of public/ are copied beside it and embedded as assets of their own.
export default defineConfig({
  plugins: [react(), viteSingleFile({ removeViteModuleLoader: true })],
  server: { port: 1420, strictPort: true, host: '127.0.0.1', fs: { allow: ['.', '../bench/ui'] } },
  build: {
    outDir: process.env.VELK_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 8192,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
  },
});
