// Where the rows of a virtualised list lie: each row's top from the sizes
// measured so far (an estimate for the others), which rows a viewport
// reaches, the row a scroll position reads, and the height an observer reports.
export interface RowLayout {
  key: string;
  top: number;
  size: number;
}

export interface ListLayout {
  rows: RowLayout[];
  byKey: Map<string, number>;
  rowsBottom: number;
  total: number;
}

export function computeLayout(
  keys: string[],
  sizes: Map<string, number>,
  estimate: number,
  gap: number,
  footerHeight: number,
  joined?: ReadonlySet<string>,
): ListLayout {
  const rows: RowLayout[] = new Array(keys.length);
  const byKey = new Map<string, number>();
  let top = 0;
  for (let i = 0; i < keys.length; i++) {
    if (i > 0 && !joined?.has(keys[i])) top += gap;
    const size = sizes.get(keys[i]) ?? estimate;
    rows[i] = { key: keys[i], top, size };
    byKey.set(keys[i], i);
    top += size;
  }
  return { rows, byKey, rowsBottom: top, total: top + footerHeight };
}

// First and last index to render for a viewport, both inclusive; [0, -1]
// for an empty list.
export function visibleRange(rows: RowLayout[], scrollTop: number, height: number, overscan: number): [number, number] {
  if (rows.length === 0) return [0, -1];
  const lo = Math.max(0, scrollTop - overscan);
  const hi = scrollTop + height + overscan;
  let first = 0;
  // Binary search for the first row whose bottom reaches lo.
  let a = 0;
  let b = rows.length - 1;
  first = rows.length - 1;
  while (a <= b) {
    const mid = (a + b) >> 1;
    if (rows[mid].top + rows[mid].size >= lo) {
      first = mid;
      b = mid - 1;
    } else {
      a = mid + 1;
    }
  }
  let last = rows.length - 1;
  a = first;
  b = rows.length - 1;
  while (a <= b) {
    const mid = (a + b) >> 1;
    if (rows[mid].top >= hi) {
      last = mid;
      b = mid - 1;
    } else {
      a = mid + 1;
    }
  }
  return [first, last];
}

// The last row whose top is at or above the offset.
export function anchorIndex(rows: RowLayout[], offset: number): number {
  let a = 0;
  let b = rows.length - 1;
  let found = -1;
  while (a <= b) {
    const mid = (a + b) >> 1;
    if (rows[mid].top <= offset) {
      found = mid;
      a = mid + 1;
    } else {
      b = mid - 1;
    }
  }
  return found;
}

// An observed element's height from the observer's own entry, which the
// engine has just laid out; read from the element only where the entry does
// not carry it.
export function observedHeight(entries: readonly ResizeObserverEntry[], el: Element): number {
  for (const entry of entries) {
    if (entry.target !== el) continue;
    const box = entry.borderBoxSize as ReadonlyArray<ResizeObserverSize> | ResizeObserverSize | undefined;
    const size = Array.isArray(box) ? box[0] : (box as ResizeObserverSize | undefined);
    if (size && Number.isFinite(size.blockSize)) return size.blockSize;
  }
  return el.getBoundingClientRect().height;
}
