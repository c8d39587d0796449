/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

// The document carries its head, splash, root element and the one style
// sheet inline, so that it paints before any script has arrived; the script
// is embedded beside it as files of its own, and what only later screens use
// (the diagram library, the code highlighter) is a chunk fetched on first
// use. A multi-megabyte script inline in the document is parsed as text that
// grows with every piece the web view receives, which held the first paint
// back for seconds. Names carry no hash: the files change only with a build
// of the program, and the asset check knows them by name.
function paintFirst(): Plugin {
  return {
    name: 'velk-paint-first',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml(html, ctx) {
      const bundle = ctx.bundle;
      if (!bundle) return html;
      let entry = '';
      const out = html
        .replace(/<link rel="stylesheet"[^>]*href="\/?([^"]+\.css)"[^>]*>/g, (tag, file: string) => {
          const asset = bundle[file];
          if (!asset || asset.type !== 'asset') return tag;
          delete bundle[file];
          return `<style>${String(asset.source)}</style>`;
        })
        .replace(/\s*<script type="module" crossorigin src="([^"]+)"><\/script>/, (_tag, src: string) => {
          entry = src;
          return '';
        });
      // Asynchronous and after the root element: the parser does not wait
      // for the script, so the document is complete, and painted, while the
      // script is still on its way; a deferred script would hold the end of
      // parsing, and the view's first paint with it, until it had run.
      return out.replace('<div id="root"></div>', `<div id="root"></div>\n    <script type="module" async src="${entry}"></script>`);
    },
  };
}

export default defineConfig({
  plugins: [react(), paintFirst()],
  // Text outside ASCII is written as escapes: one such character in a
  // script makes the engine hold the whole source as two bytes a character.
  esbuild: { charset: 'ascii' },
  server: { port: 1420, strictPort: true, host: '127.0.0.1', fs: { allow: ['.', '../bench/ui', '../bench/shell'] } },
  build: {
    outDir: process.env.VELK_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 8192,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
  },
});
