// The one virtualised vertical list of the UI. Only rows near the viewport
// are rendered; each is measured where it lands, and the list keeps what the
// user reads in place when rows above change size or are prepended. It sticks
// to the bottom while the user is there and says when the user heads for the
// top, so that older rows can be loaded.
import { memo, type ReactNode, useLayoutEffect, useMemo, useRef, useState } from 'react';

import {
  useAnchoring,
  useBottomSignals,
  useFooterFollows,
  useFooterHeight,
  useListScroll,
  useRowLayout,
} from './useVirtualScroll';
import { observedHeight, visibleRange } from './virtualLayout';

export { APPROACH_TOP_PX, NEAR_BOTTOM_PX } from './useVirtualScroll';
export { computeLayout, type ListLayout, type RowLayout, visibleRange } from './virtualLayout';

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

  const footerRef = useRef<HTMLDivElement>(null);
  const [footerHeight, setFooterHeight] = useState(hasFooter ? footerEstimateSize : 0);
  const callbacks = useRef(props);
  callbacks.current = props;

  const keys = useMemo(() => items.map((item, i) => itemKey(item, i)), [items, itemKey]);
  const { layout, latestLayout, onMeasure } = useRowLayout(keys, estimateSize, gap, hasFooter ? footerHeight : 0, joinedKeys);
  const footerFollows = useFooterFollows(footerRef, latestLayout);
  const scroll = useListScroll(callbacks);
  const { container, viewport } = scroll;
  useBottomSignals(
    { initialScrollToBottom, itemCount: items.length, scrollToBottomSignal, scrollToBottomBehavior, forceScrollToBottomKey },
    scroll,
  );
  useAnchoring(layout, scroll);
  useFooterHeight(footerRef, hasFooter, setFooterHeight);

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
      style={{ overflowY: 'auto' }} onScroll={scroll.onScroll} onWheel={scroll.onWheel}>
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
