// Whether two values read from the backend hold the same data: the same
// arrays, the same keys with the same values, in any key order. A poll that
// answers what the page already holds keeps the held value, so nothing that
// draws it renders again and the answer is garbage at once.
export function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    if (a.length !== other.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], other[i])) return false;
    return true;
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(right, key) || !sameData(left[key], right[key])) return false;
  }
  return true;
}

// `next`, or `held` when it holds the same data.
export function keepSame<T>(held: T, next: T): T {
  return sameData(held, next) ? held : next;
}
