// Every text colour against every surface it is drawn on, in both themes,
// computed from the token values of the style sheet: a translucent colour is
// laid over what is under it, as the page paints it.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { describe, expect, it } from 'vitest';

type Rgba = [number, number, number, number];

const SHEET = readFileSync(resolve(__dirname, '../src/styles/tokens.css'), 'utf8');

function block(selector: string): Record<string, string> {
  const start = SHEET.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no block ${selector}`);
  const body = SHEET.slice(SHEET.indexOf('{', start) + 1, SHEET.indexOf('\n}', start));
  const out: Record<string, string> = {};
  for (const [, name, value] of body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out[name] = value.trim();
  return out;
}

const LIGHT = block(':root');
const THEMES: Record<string, Record<string, string>> = {
  light: LIGHT,
  dark: { ...LIGHT, ...block(":root[data-theme='dark']") },
};

function parse(text: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(text);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const fn = /^rgba?\(([^)]+)\)$/.exec(text);
  if (fn) {
    const [r, g, b, a = 1] = fn[1].split(',').map(Number);
    return [r, g, b, a];
  }
  throw new Error(`not a colour: ${text}`);
}

// A token's colour; `fallback` names the token a text colour stood in for
// before it had its own.
function colour(theme: Record<string, string>, name: string, fallback?: string): Rgba {
  let value = theme[name] ?? (fallback ? theme[fallback] : undefined);
  for (let hops = 0; value?.startsWith('var('); hops++) {
    if (hops > 8) throw new Error(`${name} refers in a circle`);
    value = theme[value.slice(4, -1).trim()];
  }
  if (value === undefined) throw new Error(`no token ${name}`);
  return parse(value);
}

const over = ([r, g, b, a]: Rgba, [R, G, B]: Rgba): Rgba => [
  r * a + R * (1 - a),
  g * a + G * (1 - a),
  b * a + B * (1 - a),
  1,
];

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function ratio(text: Rgba, background: Rgba): number {
  const [a, b] = [luminance(over(text, background)), luminance(background)];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

// Text tokens, each with the token it stood in for, drawn on every surface.
const TEXTS: [string, string?][] = [
  ['--color-text-primary'],
  ['--color-text-secondary'],
  ['--color-text-tertiary'],
  ['--color-text-placeholder'],
  ['--color-text-link'],
  ['--color-primary-text', '--color-primary'],
  ['--color-accent-text', '--color-accent'],
  ['--color-healthy-text', '--color-healthy'],
  ['--color-warning-text', '--color-warning'],
  ['--color-critical-text', '--color-critical'],
  ['--color-info-text', '--color-info'],
];
const SURFACES = ['--color-bg-primary', '--color-bg-secondary', '--color-bg-tertiary', '--color-bg-elevated', '--color-bg-hover'];

// Text on a tint, the tint laid on the surface under it: pills, selected
// rows, banners, buttons, badges and code.
const TINTED: { text: [string, string?]; tint: [string, string?]; under: string }[] = [
  { text: ['--color-primary-text', '--color-primary'], tint: ['--color-primary-alpha-12'], under: '--color-bg-primary' },
  { text: ['--color-primary-text', '--color-primary'], tint: ['--color-primary-alpha-12'], under: '--color-bg-secondary' },
  { text: ['--color-text-primary'], tint: ['--color-primary-alpha-12'], under: '--color-bg-secondary' },
  { text: ['--color-critical-text', '--color-critical'], tint: ['--color-critical-bg'], under: '--color-bg-elevated' },
  { text: ['--color-healthy-text', '--color-healthy'], tint: ['--color-healthy-bg'], under: '--color-bg-elevated' },
  // A failed run's notice in the transcript, its details' text inside it,
  // and the same details in a page banner; a usage limit's notice.
  { text: ['--color-critical-text', '--color-critical'], tint: ['--color-critical-bg'], under: '--color-bg-primary' },
  { text: ['--color-text-primary'], tint: ['--color-critical-bg'], under: '--color-bg-primary' },
  { text: ['--color-text-primary'], tint: ['--color-critical-bg'], under: '--color-bg-elevated' },
  { text: ['--color-warning-text', '--color-warning'], tint: ['--color-warning-bg'], under: '--color-bg-primary' },
  { text: ['--color-warning-text', '--color-warning'], tint: ['--color-warning-alpha-12'], under: '--color-bg-secondary' },
  { text: ['--color-text-on-primary'], tint: ['--button-primary-bg', '--color-primary'], under: '--color-bg-primary' },
  { text: ['--color-text-on-danger', '--color-text-on-primary'], tint: ['--button-danger-bg', '--color-critical'], under: '--color-bg-primary' },
  { text: ['--color-text-on-warning', '--color-text-on-primary'], tint: ['--color-warning-strong', '--color-warning'], under: '--color-bg-primary' },
  { text: ['--color-code-text'], tint: ['--color-code-bg'], under: '--color-bg-primary' },
  { text: ['--color-code-inline-text'], tint: ['--color-code-inline-bg'], under: '--color-bg-primary' },
  { text: ['--color-code-inline-text'], tint: ['--color-code-inline-bg'], under: '--color-bg-elevated' },
];

const MINIMUM = 4.5;

describe('contrast of the theme tokens', () => {
  it('computes the known ratios', () => {
    expect(ratio([0, 0, 0, 1], [255, 255, 255, 1])).toBeCloseTo(21, 5);
    expect(ratio([255, 255, 255, 1], [255, 255, 255, 1])).toBeCloseTo(1, 5);
    // Half-transparent black on white is the grey it paints.
    expect(ratio([0, 0, 0, 0.5], [255, 255, 255, 1])).toBeCloseTo(ratio([127.5, 127.5, 127.5, 1], [255, 255, 255, 1]), 5);
  });

  for (const [name, theme] of Object.entries(THEMES)) {
    it(`every text is at least ${MINIMUM}:1 in the ${name} theme`, () => {
      const failures: string[] = [];
      for (const [text, fallback] of TEXTS) {
        for (const surface of SURFACES) {
          const background = colour(theme, surface);
          const value = ratio(colour(theme, text, fallback), background);
          if (value < MINIMUM) failures.push(`${text} on ${surface}: ${value.toFixed(2)}`);
        }
      }
      for (const { text, tint, under } of TINTED) {
        const background = over(colour(theme, tint[0], tint[1]), colour(theme, under));
        const value = ratio(colour(theme, text[0], text[1]), background);
        if (value < MINIMUM) failures.push(`${text[0]} on ${tint[0]} over ${under}: ${value.toFixed(2)}`);
      }
      expect(failures).toEqual([]);
    });
  }
});
