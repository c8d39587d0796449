// Fails the build unless the output holds exactly the files the shell
// embeds: the document, the script's chunks, and the icons and logos the
// screens refer to.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

const PROVIDERS = [
  'anthropic', 'claude-code', 'codex', 'custom-anthropic', 'custom-openai', 'deepseek', 'litellm',
  'lmstudio', 'minimax', 'ollama', 'openai', 'opencode', 'openrouter', 'perplexity', 'vllm', 'zai',
  'anthropic-dark', 'codex-dark', 'lmstudio-dark', 'ollama-dark', 'opencode-dark',
];
const MCP = ['buildkite', 'linear', 'lucid', 'miro', 'neon', 'netlify', 'notion', 'sentry', 'stripe', 'whimsical'];
const ICONS = ['claude', 'codex', 'gemini', 'openai', 'opencode'];

// The entry script, and what later screens fetch on first use.
export const SCRIPT_KEYS = ['/assets/index.js', '/assets/highlighter.js', '/assets/mermaid.min.js', '/assets/TerminalPanel.js'];

export const EXPECTED_KEYS = [
  '/index.html',
  ...SCRIPT_KEYS, '/favicon.ico', '/icon.png', '/icon.svg',
  ...PROVIDERS.map((id) => `/provider-catalog/${id}.svg`),
  ...MCP.map((id) => `/mcp-catalog/${id}.svg`),
  ...ICONS.map((id) => `/icons/${id}.svg`),
].sort();

function keysOf(dir) {
  const keys = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else keys.push('/' + relative(dir, path).split(sep).join('/'));
    }
  };
  walk(dir);
  return keys.sort();
}

export function checkDist(dir) {
  const problems = [];
  const keys = keysOf(dir);
  const have = new Set(keys);
  const want = new Set(EXPECTED_KEYS);
  for (const key of EXPECTED_KEYS) if (!have.has(key)) problems.push(`missing ${key}`);
  for (const key of keys) if (!want.has(key)) problems.push(`unexpected ${key}`);
  if (have.has('/index.html')) {
    const html = readFileSync(join(dir, 'index.html'), 'utf8');
    if (!html.startsWith('<!doctype html>')) problems.push('/index.html does not begin with <!doctype html>');
    // The splash and the style sheet are in the document so that it paints
    // before any script arrives; the script is files of its own.
    if (!/<style>[^]*#splash-screen[^]*<\/style>/.test(html)) problems.push('/index.html does not carry the style sheet inline');
    if (!/<div id="splash-screen"/.test(html)) problems.push('/index.html has no splash');
    if (!/<div id="root">/.test(html)) problems.push('/index.html has no root element');
    if (/<link[^>]+rel="stylesheet"/i.test(html)) problems.push('/index.html links a style sheet instead of carrying it inline');
    const sources = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]*)"/gi)].map((m) => m[1]);
    if (sources.join() !== '/assets/index.js') problems.push(`/index.html loads ${sources.join(', ') || 'no script file'} instead of /assets/index.js`);
    if (/<script type="module">/i.test(html)) problems.push('/index.html carries the script inline');
  }
  return { keys, problems };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2] || 'dist';
  const { keys, problems } = checkDist(dir);
  if (problems.length) {
    console.error(`The UI build in ${dir} is not the embedded asset set:\n  ${problems.join('\n  ')}`);
    process.exit(1);
  }
  console.log(`UI assets: ${keys.length} files in ${dir}`);
}
