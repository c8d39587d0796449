import { describe, expect, it } from 'vitest';

import { keepSame, sameData } from '../src/sameData';

describe('sameData', () => {
  it.each([
    ['equal rows in another key order', [{ id: 'a', title: 'A', n: 1 }], [{ n: 1, title: 'A', id: 'a' }], true],
    ['nested objects and arrays', { s: { ids: ['x', 'y'], at: null } }, { s: { ids: ['x', 'y'], at: null } }, true],
    ['a changed value deep inside', { s: { ids: ['x', 'y'] } }, { s: { ids: ['x', 'z'] } }, false],
    ['a key more on the right', { a: 1 }, { a: 1, b: undefined }, false],
    ['a key of the same count but another name', { a: 1, b: 2 }, { a: 1, c: 2 }, false],
    ['an array against an object with its indices', [1], { 0: 1 }, false],
    ['another length', [1, 2], [1, 2, 3], false],
    ['null against an object', null, {}, false],
    ['a number against its text', 1, '1', false],
    ['false against a missing value', { on: false }, { on: undefined }, false],
  ])('%s', (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
  });

  it('keeps what is held when the answer holds the same data, else takes the answer', () => {
    const held = [{ id: 'a', starred: false }];
    expect(keepSame(held, [{ id: 'a', starred: false }])).toBe(held);
    const changed = [{ id: 'a', starred: true }];
    expect(keepSame(held, changed)).toBe(changed);
    expect(keepSame(null, changed)).toBe(changed);
  });
});
