// What the file preview derives from a file: its kind, its highlighter
// language, links resolved inside the workspace, and an HTML document made
// self-contained from the workspace's files so it can run in a sandboxed
// frame that reaches nothing.
import { workspaceReadFileBase64 } from '../api/commands';

export type FileKind = 'markdown' | 'html' | 'json' | 'source';

export function fileKindOf(viewer: string | null | undefined, path: string): FileKind {
  const p = path.toLowerCase();
  if (viewer === 'markdown' || p.endsWith('.md') || p.endsWith('.markdown')) return 'markdown';
  if (viewer === 'html' || p.endsWith('.html') || p.endsWith('.htm')) return 'html';
  if (viewer === 'json' || p.endsWith('.json')) return 'json';
  return 'source';
}

const BY_NAME: Record<string, string> = {
  dockerfile: 'docker',
  containerfile: 'docker',
  makefile: 'makefile',
  gnumakefile: 'makefile',
  '.bashrc': 'bash',
  '.zshrc': 'bash',
  '.profile': 'bash',
  '.gitignore': 'bash',
  '.dockerignore': 'bash',
  '.gitattributes': 'bash',
  '.editorconfig': 'ini',
  'cmakelists.txt': 'cmake',
  rakefile: 'ruby',
  gemfile: 'ruby',
  'go.mod': 'go',
};

const BY_EXTENSION: Record<string, string> = {};
for (const [language, extensions] of Object.entries({
  javascript: 'js mjs cjs',
  jsx: 'jsx',
  typescript: 'ts',
  tsx: 'tsx',
  markup: 'html htm xml svg',
  css: 'css',
  scss: 'scss',
  sass: 'sass',
  less: 'less',
  go: 'go',
  rust: 'rs',
  python: 'py',
  ruby: 'rb',
  java: 'java',
  kotlin: 'kt kts',
  swift: 'swift',
  c: 'c h',
  cpp: 'cpp cc cxx hpp hxx',
  csharp: 'cs',
  php: 'php',
  lua: 'lua',
  elixir: 'ex exs',
  haskell: 'hs',
  scala: 'scala',
  bash: 'sh bash zsh fish',
  powershell: 'ps1',
  yaml: 'yaml yml',
  toml: 'toml',
  ini: 'ini',
  json: 'json jsonc',
  protobuf: 'proto',
  sql: 'sql',
  graphql: 'graphql gql',
  markdown: 'md markdown',
  latex: 'tex',
  diff: 'diff patch',
})) {
  for (const ext of extensions.split(' ')) BY_EXTENSION[ext] = language;
}

export function previewLanguageForPath(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (Object.hasOwn(BY_NAME, name)) return BY_NAME[name];
  const dot = name.lastIndexOf('.');
  const key = dot > 0 ? name.slice(dot + 1) : name.replace(/^\./, '');
  return Object.hasOwn(BY_EXTENSION, key) ? BY_EXTENSION[key] : null;
}

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

export function resolveWorkspaceHref(currentPath: string, href: string): string {
  const cut = href.trim().split(/[?#]/, 1)[0];
  if (!cut) return '';
  const base = cut.startsWith('/') ? '' : currentPath.slice(0, Math.max(0, currentPath.lastIndexOf('/')));
  const kept: string[] = [];
  for (const segment of [...base.split('/'), ...cut.split('/')]) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') kept.pop();
    else kept.push(segment);
  }
  return kept.join('/');
}

// A workspace link: not empty, not a fragment, not protocol-relative and
// without a scheme; a leading "/" means the workspace root.
export function isWorkspaceLink(href: string): boolean {
  const h = href.trim();
  return h !== '' && !h.startsWith('#') && !h.startsWith('//') && !SCHEME.test(h);
}

function isRelativeAsset(address: string): boolean {
  const a = address.trim();
  return a !== '' && !a.startsWith('#') && !a.startsWith('/') && !SCHEME.test(a);
}

// The names the workspace keeps to itself (its own state, version control,
// caches): a previewed page never pulls a file from under them.
const PROTECTED_NAMES = new Set([
  '.git',
  '.npm',
  'dist',
  'venv',
  '.velk',
  '.venv',
  'build',
  '.cache',
  '.cargo',
  'target',
  '.rustup',
  '__pycache__',
  'node_modules',
]);

export const isProtectedPath = (path: string) => path.split('/').some((segment) => PROTECTED_NAMES.has(segment));

export const MAX_CSS_IMPORT_DEPTH = 8;
// All the stylesheet text one inlining pulls in; past it, references stay
// as written (a page cannot make the preview read without end).
export const MAX_INLINED_CSS_BYTES = 4 * 1024 * 1024;

export interface AssetReader {
  text(path: string): Promise<string>;
  dataUri(path: string): Promise<string>;
  // Stylesheet text inlined so far in this run, and how much it may take.
  cssBytes: number;
  cssBudget: number;
}

export function workspaceAssetReader(workspaceId: string, cssBudget = MAX_INLINED_CSS_BYTES): AssetReader {
  const cache = new Map<string, Promise<{ mime: string; base64: string }>>();
  const read = (path: string) => {
    if (isProtectedPath(path)) return Promise.reject(new Error(`Refusing to inline a protected path: ${path}`));
    let pending = cache.get(path);
    if (!pending) {
      pending = workspaceReadFileBase64(workspaceId, path) as Promise<{ mime: string; base64: string }>;
      cache.set(path, pending);
    }
    return pending;
  };
  return {
    cssBytes: 0,
    cssBudget,
    text: async (path) => {
      const { base64 } = await read(path);
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      return new TextDecoder('utf-8').decode(bytes);
    },
    dataUri: async (path) => {
      const { mime, base64 } = await read(path);
      return `data:${mime};base64,${base64}`;
    },
  };
}

const folderOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf('/')));
const assetPath = (base: string, address: string) =>
  resolveWorkspaceHref(base ? `${base}/x` : 'x', address.trim());

// One pass over the text: an @import rule (its address in url() or quoted)
// or a url() reference. Text an import brings in is not scanned again here.
const CSS_REFERENCE =
  /@import\s+(?:url\(\s*(['"]?)([^'")]+)\1\s*\)|(['"])([^'"]+)\3)[^;]*;|url\(\s*(['"]?)([^'")]+)\5\s*\)/g;

export async function inlineCssUrls(reader: AssetReader, css: string, base: string, depth: number): Promise<string> {
  if (depth > MAX_CSS_IMPORT_DEPTH) return css;
  const matches = [...css.matchAll(CSS_REFERENCE)];
  const replacements = await Promise.all(
    matches.map(async (m) => {
      const isImport = m[0].startsWith('@import');
      const address = (isImport ? (m[2] ?? m[4]) : m[6]) ?? '';
      if (!isRelativeAsset(address) || address.trim().startsWith('data:')) return m[0];
      const path = assetPath(base, address.split(/[?#]/, 1)[0]);
      try {
        if (!isImport) return `url("${await reader.dataUri(path)}")`;
        const text = await reader.text(path);
        if (reader.cssBytes + text.length > reader.cssBudget) return m[0];
        reader.cssBytes += text.length;
        return await inlineCssUrls(reader, text, folderOf(path), depth + 1);
      } catch {
        return m[0];
      }
    }),
  );
  let out = '';
  let at = 0;
  matches.forEach((m, i) => {
    out += css.slice(at, m.index) + replacements[i];
    at = m.index + m[0].length;
  });
  return out + css.slice(at);
}

// Everything the page can reach is data:; scripts and styles run inline
// only, and nothing may be fetched, posted or opened over the network.
export const PREVIEW_CSP =
  "default-src 'none'; script-src 'unsafe-inline' data:; style-src 'unsafe-inline' data:; " +
  "img-src data:; media-src data:; font-src data:; connect-src 'none'; frame-src 'none'; " +
  "child-src 'none'; worker-src 'none'; form-action 'none'; base-uri 'none'";

function serialize(doc: Document): string {
  return `<!DOCTYPE ${doc.doctype?.name || 'html'}>\n${doc.documentElement.outerHTML}`;
}

// The document as the sandboxed frame gets it: the content security policy
// comes first in its head, before anything that could run.
export function withPreviewPolicy(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const meta = doc.createElement('meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', PREVIEW_CSP);
  doc.head.insertBefore(meta, doc.head.firstChild);
  return serialize(doc);
}

export async function inlineWorkspaceAssets(
  reader: AssetReader,
  filePath: string,
  html: string,
): Promise<string> {
  if (typeof html !== 'string' || html === '') return html;
  try {
    const base = folderOf(filePath);
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const path = (address: string) => assetPath(base, address.split(/[?#]/, 1)[0]);
    const dataUri = async (el: Element, attribute: string) => {
      const value = el.getAttribute(attribute);
      if (!value || !isRelativeAsset(value)) return;
      try {
        el.setAttribute(attribute, await reader.dataUri(path(value)));
      } catch {
        // left as written
      }
    };
    const each = (selector: string, work: (el: Element) => Promise<void>) =>
      Promise.all(Array.from(doc.querySelectorAll(selector)).map(work));
    const relWords = (el: Element) => (el.getAttribute('rel') ?? '').toLowerCase().split(/\s+/);

    await each('link[href]', async (link) => {
      if (!relWords(link).includes('stylesheet')) return;
      const href = link.getAttribute('href') ?? '';
      if (!isRelativeAsset(href)) return;
      const sheet = path(href);
      try {
        const text = await reader.text(sheet);
        if (reader.cssBytes + text.length > reader.cssBudget) return;
        reader.cssBytes += text.length;
        const style = doc.createElement('style');
        const media = link.getAttribute('media');
        if (media) style.setAttribute('media', media);
        style.textContent = await inlineCssUrls(reader, text, folderOf(sheet), 0);
        link.replaceWith(style);
      } catch {
        // left as written
      }
    });
    await each('style', async (style) => {
      if (style.textContent) style.textContent = await inlineCssUrls(reader, style.textContent, base, 0);
    });
    await each('script[src]', async (script) => {
      const src = script.getAttribute('src') ?? '';
      if (!isRelativeAsset(src)) return;
      try {
        const inline = doc.createElement('script');
        const type = script.getAttribute('type');
        if (type) inline.setAttribute('type', type);
        inline.textContent = await reader.text(path(src));
        script.replaceWith(inline);
      } catch {
        // left as written
      }
    });
    await each('img[src], source[src], video[src], audio[src], input[type="image" i][src]', (el) => dataUri(el, 'src'));
    await each('video[poster]', (el) => dataUri(el, 'poster'));
    await each('[srcset]', async (el) => {
      const candidates = (el.getAttribute('srcset') ?? '')
        .split(',')
        .map((c) => c.trim())
        .filter(Boolean);
      const rewritten = await Promise.all(
        candidates.map(async (candidate) => {
          const [address, ...descriptors] = candidate.split(/\s+/);
          let out = address;
          if (isRelativeAsset(address)) {
            try {
              out = await reader.dataUri(path(address));
            } catch {
              // left as written
            }
          }
          return descriptors.length ? `${out} ${descriptors.join(' ')}` : out;
        }),
      );
      el.setAttribute('srcset', rewritten.join(', '));
    });
    await each('link[href]', async (link) => {
      const rel = (link.getAttribute('rel') ?? '').toLowerCase().trim();
      if (relWords(link).includes('icon') || ['apple-touch-icon', 'mask-icon', 'preload'].includes(rel)) {
        await dataUri(link, 'href');
      }
    });
    await each('[style]', async (el) => {
      const style = el.getAttribute('style') ?? '';
      if (style.includes('url(')) el.setAttribute('style', await inlineCssUrls(reader, style, base, 0));
    });
    return serialize(doc);
  } catch {
    return html;
  }
}

// Inside the frame: clicks on links are handed to the panel (the raw href,
// since a srcdoc frame would resolve relative links against the app).
const LINK_ROUTER = `<script>(function () {
  var EXTERNAL = ['http:', 'https:', 'mailto:', 'ftp:', 'tel:'];
  function route(event) {
    var link = event.target && event.target.closest ? event.target.closest('a') : null;
    if (!link) return;
    var raw = (link.getAttribute('href') || '').trim();
    if (!raw || raw.charAt(0) === '#') return;
    var message;
    if (raw.indexOf('//') === 0) {
      message = { type: 'velk-html-preview-open-external', url: link.href };
    } else {
      var scheme = /^([a-z][a-z0-9+.-]*:)/i.exec(raw);
      if (scheme) {
        if (EXTERNAL.indexOf(scheme[1].toLowerCase()) < 0) return;
        message = { type: 'velk-html-preview-open-external', url: link.href };
      } else {
        message = { type: 'velk-html-preview-open-artifact', href: raw };
      }
    }
    event.preventDefault();
    try { window.parent.postMessage(message, '*'); } catch (e) {}
  }
  document.addEventListener('click', route, true);
  document.addEventListener('auxclick', route, true);
})();</script>`;

export function injectLinkRouter(html: string): string {
  if (typeof html !== 'string' || html === '') return html;
  const at = html.lastIndexOf('</body>');
  return at < 0 ? html + LINK_ROUTER : html.slice(0, at) + LINK_ROUTER + html.slice(at);
}
