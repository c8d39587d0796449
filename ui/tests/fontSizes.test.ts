// Text sizes come from the type scale in tokens.css: a style sheet names a
// size token (or sizes relative to its parent), never a length of its own.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';

import { describe, expect, it } from 'vitest';

const SRC = resolve(__dirname, '../src');
const TOKENS = 'styles/tokens.css';

function sheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sheets(path);
    return entry.name.endsWith('.css') ? [path] : [];
  });
}

// A size is allowed when it is a token, inherited, or relative to the parent.
const ALLOWED = /^(var\(--[\w-]+\)|inherit|[0-9.]+(em|%))$/;
// `font` with a length in it sets the size too.
const SHORTHAND_SIZE = /(^|\s)[0-9.]+(px|pt|pc|rem|cm|mm|in|q|vh|vw)\b/i;

function rawFontSizes(sheet: string, css: string): string[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, (comment) => comment.replace(/[^\n]/g, ' '));
  const found: string[] = [];
  const lineOf = (at: number) => text.slice(0, at).split('\n').length;
  for (const match of text.matchAll(/(?<![\w-])(--[\w-]*font-size[\w-]*|font-size|font)\s*:\s*([^;}]+)/g)) {
    const [, property, raw] = match;
    const value = raw.trim().replace(/\s*!important$/, '');
    const where = `${sheet}:${lineOf(match.index)}: ${property}: ${value}`;
    if (property === 'font') {
      if (SHORTHAND_SIZE.test(value)) found.push(where);
    } else if (property.startsWith('--font-size-') && sheet === TOKENS) {
      // The scale itself: the one place a size is written as a length.
    } else if (!ALLOWED.test(value)) {
      found.push(where);
    }
  }
  return found;
}

describe('font sizes', () => {
  it('every style sheet takes its sizes from the tokens', () => {
    const raw = sheets(SRC).flatMap((path) => {
      const sheet = relative(SRC, path).split('\\').join('/');
      return rawFontSizes(sheet, readFileSync(path, 'utf8'));
    });
    expect(raw).toEqual([]);
  });

  it.each([
    ['a length', 'a.css', '.x { font-size: 13px; }', ['a.css:1: font-size: 13px']],
    ['a length marked important', 'a.css', '.x {\n  font-size: 1rem !important;\n}', ['a.css:2: font-size: 1rem']],
    ['a keyword', 'a.css', '.x { font-size: small }', ['a.css:1: font-size: small']],
    ['the shorthand with a length', 'a.css', '.x { font: 600 12px/1.4 sans-serif; }', ['a.css:1: font: 600 12px/1.4 sans-serif']],
    ['a component token holding a length', TOKENS, ':root { --badge-font-size: 11px; }', [`${TOKENS}:1: --badge-font-size: 11px`]],
    ['a scale token outside the tokens', 'a.css', '.x { --font-size-huge: 40px; }', ['a.css:1: --font-size-huge: 40px']],
    ['a token', 'a.css', '.x { font-size: var(--font-size-sm); font: inherit; }', []],
    ['a size relative to the parent', 'a.css', '.x { font-size: 0.88em; } .y { font-size: 120%; }', []],
    ['the scale in the tokens', TOKENS, ':root { --font-size-xs: 11px; --button-font-size: var(--font-size-md); }', []],
    ['a length in a comment', 'a.css', '/* font-size: 13px; */ .x { color: red; }', []],
  ])('%s', (_, sheet, css, expected) => {
    expect(rawFontSizes(sheet, css)).toEqual(expected);
  });
});
