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
      // The script is fetched and compiled from the start (the preload) but
      // run only once the splash's first frame is done: run before it, as
      // an async or deferred script arriving early is, it held that frame
      // back until the whole UI had rendered its first time. A hidden page
      // gets no frames: it starts at once (and a frame that never comes
      // holds it back 3 s at most).
      const start = `<script>
      (function () {
        var started = false;
        function start() {
          if (started) return;
          started = true;
          var script = document.createElement('script');
          script.type = 'module';
          script.src = '${entry}';
          document.body.appendChild(script);
        }
        if (document.visibilityState === 'hidden') return start();
        requestAnimationFrame(function () { setTimeout(start, 0); });
        setTimeout(start, 3000);
      })();
    </script>`;
      return out
        .replace('</head>', `  <link rel="modulepreload" href="${entry}" />\n  </head>`)
        .replace('<div id="root"></div>', `<div id="root"></div>\n    ${start}`);
    },
  };
}

export default defineConfig({
  plugins: [react(), paintFirst()],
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
