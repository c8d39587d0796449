// The one virtualised vertical list of the UI. Only rows near the viewport
// are rendered; each is measured where it lands, and the list keeps what the
// user reads in place when rows above change size or are prepended. It sticks
// to the bottom while the user is there and says when the user heads for the
// top, so that older rows can be loaded.
import {
  memo,
  type ReactNode,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';

export const NEAR_BOTTOM_PX = 180;
export const APPROACH_TOP_PX = 600;

export interface VirtualListProps<T> {
  items: T[];
  itemKey(item: T, index: number): string;
  renderItem(item: T, index: number): ReactNode;
  className?: string;
  role?: string;
  ariaLabel?: string;
  estimateSize?: number;
  overscan?: number;
  gap?: number;
  // Rows drawn flush against the row above them (no gap), so that two rows
  // can read as one card.
  joinedKeys?: ReadonlySet<string>;
  footer?: ReactNode;
  footerEstimateSize?: number;
  initialScrollToBottom?: boolean;
  scrollToBottomSignal?: unknown;
  scrollToBottomBehavior?: ScrollBehavior;
  forceScrollToBottomKey?: string | null;
  throttledMeasureKeys?: ReadonlySet<string>;
  measureThrottleMs?: number;
  onNearBottomChange?(nearBottom: boolean): void;
  onApproachTop?(): void;
}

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
function anchorIndex(rows: RowLayout[], offset: number): number {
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
function observedHeight(entries: readonly ResizeObserverEntry[], el: Element): number {
  for (const entry of entries) {
    if (entry.target !== el) continue;
    const box = entry.borderBoxSize as ReadonlyArray<ResizeObserverSize> | ResizeObserverSize | undefined;
    const size = Array.isArray(box) ? box[0] : (box as ResizeObserverSize | undefined);
    if (size && Number.isFinite(size.blockSize)) return size.blockSize;
  }
  return el.getBoundingClientRect().height;
}

interface MeasuredItemProps {
  cacheKey: string;
  top: number;
  onMeasure(key: string, height: number): void;
  // Every size change, before any throttling.
  onResize?(key: string, height: number): void;
  throttleMeasure: boolean;
  measureThrottleMs: number;
  children: ReactNode;
}

export const MeasuredItem = memo(function MeasuredItem(props: MeasuredItemProps) {
  const { cacheKey, onMeasure, throttleMeasure, measureThrottleMs } = props;
  const ref = useRef<HTMLDivElement>(null);
  const throttle = useRef({ on: throttleMeasure, ms: measureThrottleMs });
  const follow = useRef(props.onResize);
  follow.current = props.onResize;
  throttle.current = { on: throttleMeasure, ms: measureThrottleMs };

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    onMeasure(cacheKey, el.getBoundingClientRect().height);
    if (typeof ResizeObserver !== 'function') return;
    let last = Date.now();
    let timer: ReturnType<typeof setTimeout> | null = null;
    // The height the observer last reported: the throttled report reads no
    // layout of its own.
    let height = 0;
    const report = () => {
      last = Date.now();
      onMeasure(cacheKey, height);
    };
    const observer = new ResizeObserver((entries) => {
      height = observedHeight(entries, el);
      if (!throttle.current.on) {
        report();
        return;
      }
      // The layout waits for the throttle; what is drawn below the row
      // must not.
      follow.current?.(cacheKey, height);
      const since = Date.now() - last;
      if (since >= throttle.current.ms) {
        report();
      } else if (!timer) {
        timer = setTimeout(() => {
          timer = null;
          report();
        }, throttle.current.ms - since);
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer) clearTimeout(timer);
    };
  }, [cacheKey, onMeasure]);

  return (
    <div ref={ref} className="virtual-list__row" data-key={cacheKey} style={{ position: 'absolute', top: props.top, left: 0, right: 0 }}>
      {props.children}
    </div>
  );
});

export function VirtualList<T>(props: VirtualListProps<T>) {
  const {
    items,
    itemKey,
    renderItem,
    estimateSize = 160,
    overscan = 900,
    gap = 0,
    joinedKeys,
    footer,
    footerEstimateSize = 1,
    initialScrollToBottom = false,
    scrollToBottomSignal,
    scrollToBottomBehavior = 'auto',
    forceScrollToBottomKey,
    throttledMeasureKeys,
    measureThrottleMs = 250,
  } = props;
  const hasFooter = footer !== undefined && footer !== null && footer !== false;

  const container = useRef<HTMLDivElement>(null);
  const footerRef = useRef<HTMLDivElement>(null);
  const latestLayout = useRef<ListLayout | null>(null);
  const sizes = useRef(new Map<string, number>());
  const [layoutVersion, setLayoutVersion] = useState(0);
  const [viewport, setViewport] = useState({ scrollTop: 0, height: 0 });
  const [footerHeight, setFooterHeight] = useState(hasFooter ? footerEstimateSize : 0);
  const nearBottom = useRef(true);
  const lastScrollTop = useRef(0);
  const programmatic = useRef(false);
  const initialDone = useRef(false);
  const previousLayout = useRef<ListLayout | null>(null);
  const frame = useRef(0);
  const callbacks = useRef(props);
  callbacks.current = props;

  const keys = useMemo(() => items.map((item, i) => itemKey(item, i)), [items, itemKey]);

  // Heights of rows that are gone are of no more use.
  useEffect(() => {
    const present = new Set(keys);
    for (const key of [...sizes.current.keys()]) if (!present.has(key)) sizes.current.delete(key);
  }, [keys]);

  const shownFooterHeight = hasFooter ? footerHeight : 0;
  const layout = useMemo(
    () => computeLayout(keys, sizes.current, estimateSize, gap, shownFooterHeight, joinedKeys),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, estimateSize, gap, shownFooterHeight, layoutVersion, joinedKeys],
  );
  latestLayout.current = layout;

  // The footer keeps to the bottom of a last row that grows between its
  // throttled measurements (a streaming answer), set on the element so
  // that no render is made for it; the next layout puts it in the same place.
  const footerFollows = useCallback((key: string, height: number) => {
    const el = footerRef.current;
    const at = latestLayout.current;
    if (!el || !at || !Number.isFinite(height) || height <= 0) return;
    const row = at.rows[at.rows.length - 1];
    if (row?.key !== key) return;
    el.style.top = `${row.top + height}px`;
  }, []);

  const onMeasure = useCallback((key: string, height: number) => {
    if (!Number.isFinite(height) || height <= 0) return;
    const held = sizes.current.get(key);
    if (held !== undefined && Math.abs(held - height) < 1) return;
    sizes.current.set(key, height);
    setLayoutVersion((v) => v + 1);
  }, []);

  const readViewport = useCallback(() => {
    const el = container.current;
    if (!el) return;
    setViewport((v) =>
      v.scrollTop === el.scrollTop && v.height === el.clientHeight ? v : { scrollTop: el.scrollTop, height: el.clientHeight },
    );
  }, []);

  const setNearBottom = useCallback((value: boolean) => {
    nearBottom.current = value;
    callbacks.current.onNearBottomChange?.(value);
  }, []);

  const scrollTo = useCallback((top: number, behavior: ScrollBehavior) => {
    const el = container.current;
    if (!el) return;
    programmatic.current = true;
    if (typeof el.scrollTo === 'function') el.scrollTo({ top, behavior });
    else el.scrollTop = top;
  }, []);

  const scrollToBottom = useCallback(
    (behavior: ScrollBehavior) => {
      requestAnimationFrame(() => {
        const el = container.current;
        if (!el) return;
        const target = Math.max(0, el.scrollHeight - el.clientHeight);
        if (Math.abs(el.scrollTop - target) <= 1) return;
        scrollTo(target, behavior);
      });
    },
    [scrollTo],
  );

  // Viewport on mount and on resize; the pending frame goes with the list.
  // A list that shrinks from above or below (a banner, a card, the composer
  // growing) keeps its end in view while the user is at the end: the
  // content does not change, so nothing else would scroll it.
  useLayoutEffect(() => {
    readViewport();
    const el = container.current;
    const onResize = () => {
      const list = container.current;
      if (list && nearBottom.current) {
        const target = Math.max(0, list.scrollHeight - list.clientHeight);
        if (Math.abs(list.scrollTop - target) > 1) {
          const before = list.scrollTop;
          programmatic.current = true;
          list.scrollTop = target;
          if (list.scrollTop === before) programmatic.current = false;
          lastScrollTop.current = list.scrollTop;
        }
      }
      readViewport();
    };
    const observer = el && typeof ResizeObserver === 'function' ? new ResizeObserver(onResize) : null;
    if (el) observer?.observe(el);
    return () => {
      observer?.disconnect();
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [readViewport]);

  const onScroll = () => {
    const el = container.current;
    if (!el) return;
    const top = el.scrollTop;
    const distance = el.scrollHeight - top - el.clientHeight;
    const wasProgrammatic = programmatic.current;
    programmatic.current = false;
    const up = top < lastScrollTop.current - 1;
    const down = top > lastScrollTop.current + 1;
    lastScrollTop.current = top;
    let next = nearBottom.current;
    if (up && !wasProgrammatic) {
      if (distance > 1) {
        next = false;
        if (top < APPROACH_TOP_PX) callbacks.current.onApproachTop?.();
      } else {
        next = true;
      }
    } else if (down || wasProgrammatic) {
      next = distance < NEAR_BOTTOM_PX;
    }
    setNearBottom(next);
    if (!frame.current) {
      frame.current = requestAnimationFrame(() => {
        frame.current = 0;
        readViewport();
      });
    }
  };

  const onWheel = (event: React.WheelEvent<HTMLDivElement>) => {
    if (event.deltaY >= 0) return;
    const el = container.current;
    if (!el) return;
    if (el.scrollTop <= 0) callbacks.current.onApproachTop?.();
    else setNearBottom(false);
  };

  // Initial scroll, once the list first has rows.
  useEffect(() => {
    if (!initialScrollToBottom || initialDone.current || items.length === 0) return;
    initialDone.current = true;
    scrollToBottom('auto');
  }, [initialScrollToBottom, items.length, scrollToBottom]);

  // The owner's signal: follow only when already near the bottom.
  const firstSignal = useRef(true);
  useEffect(() => {
    if (firstSignal.current) {
      firstSignal.current = false;
      return;
    }
    if (initialScrollToBottom && !initialDone.current) return;
    if (nearBottom.current) scrollToBottom(scrollToBottomBehavior);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollToBottomSignal]);

  // A new forced key always brings the bottom into view.
  const lastForceKey = useRef(forceScrollToBottomKey);
  useEffect(() => {
    const previous = lastForceKey.current;
    lastForceKey.current = forceScrollToBottomKey;
    if (!forceScrollToBottomKey || forceScrollToBottomKey === previous) return;
    setNearBottom(true);
    scrollToBottom(scrollToBottomBehavior);
  }, [forceScrollToBottomKey, scrollToBottomBehavior, scrollToBottom, setNearBottom]);

  // A scroll the list makes itself; a position that did not change fires
  // no event, and must not leave the mark for the user's next scroll.
  const setScrollTop = (el: HTMLElement, top: number) => {
    const before = el.scrollTop;
    programmatic.current = true;
    el.scrollTop = top;
    if (el.scrollTop === before) programmatic.current = false;
  };

  // Sticking to the bottom and anchoring the row being read.
  const previousTotal = useRef(layout.total);
  useLayoutEffect(() => {
    const el = container.current;
    const before = previousLayout.current;
    previousLayout.current = layout;
    const totalChanged = previousTotal.current !== layout.total;
    previousTotal.current = layout.total;
    if (!el) return;
    if (nearBottom.current) {
      if (!totalChanged) return;
      const target = Math.max(0, el.scrollHeight - el.clientHeight);
      if (Math.abs(el.scrollTop - target) > 1) setScrollTop(el, target);
      return;
    }
    if (!before || before === layout || before.rows.length === 0) return;
    const index = anchorIndex(before.rows, el.scrollTop);
    if (index < 0) return;
    const anchor = before.rows[index];
    const now = layout.byKey.get(anchor.key);
    if (now === undefined) return;
    const shift = layout.rows[now].top - anchor.top;
    if (Math.abs(shift) >= 1) {
      setScrollTop(el, el.scrollTop + shift);
      lastScrollTop.current = el.scrollTop;
    }
  }, [layout]);

  // The footer's height when it appears and whenever it changes; reading it
  // after every render would lay the page out again for each streamed delta.
  useLayoutEffect(() => {
    const el = footerRef.current;
    if (!el) return;
    const take = (height: number) => {
      if (!Number.isFinite(height) || height < 0) return;
      setFooterHeight((held) => (Math.abs(height - held) >= 1 ? height : held));
    };
    take(el.getBoundingClientRect().height);
    if (typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver((entries) => take(observedHeight(entries, el)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasFooter]);

  const [first, last] = visibleRange(layout.rows, viewport.scrollTop, viewport.height, overscan);
  const rendered: ReactNode[] = [];
  for (let i = first; i <= last; i++) {
    const row = layout.rows[i];
    rendered.push(
      <MeasuredItem
        key={row.key}
        cacheKey={row.key}
        top={row.top}
        onMeasure={onMeasure}
        onResize={hasFooter ? footerFollows : undefined}
        throttleMeasure={throttledMeasureKeys?.has(row.key) ?? false}
        measureThrottleMs={measureThrottleMs}
      >
        {renderItem(items[i], i)}
      </MeasuredItem>,
    );
  }

  return (
    <div
      ref={container}
      className={props.className}
      role={props.role}
      aria-label={props.ariaLabel}
      style={{ overflowY: 'auto' }} onScroll={onScroll} onWheel={onWheel}>
      <div className="virtual-list__canvas" style={{ position: 'relative', height: layout.total, minHeight: '100%' }}>
        {rendered}
        {hasFooter && (
          <div
            ref={footerRef}
            className="virtual-list__footer"
            style={{ position: 'absolute', top: layout.rowsBottom, left: 0, right: 0 }}
          >
            {footer}
          </div>
        )}
      </div>
    </div>
  );
}
