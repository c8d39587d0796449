// The state and effects of the virtualised list: the rows' measured sizes,
// the viewport, sticking to the bottom, the owner's signals to scroll there,
// keeping the row being read in place, and the footer's height.
import {
  type Dispatch,
  type RefObject,
  type SetStateAction,
  type WheelEvent,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';

import { anchorIndex, computeLayout, type ListLayout, observedHeight } from './virtualLayout';

export const NEAR_BOTTOM_PX = 180;
export const APPROACH_TOP_PX = 600;

// The row layout from the sizes measured so far; a measurement that changes
// a size lays the rows out again.
export function useRowLayout(
  keys: string[],
  estimateSize: number,
  gap: number,
  footerHeight: number,
  joinedKeys: ReadonlySet<string> | undefined,
) {
  const sizes = useRef(new Map<string, number>());
  const [layoutVersion, setLayoutVersion] = useState(0);
  const latestLayout = useRef<ListLayout | null>(null);

  // Heights of rows that are gone are of no more use.
  useEffect(() => {
    const present = new Set(keys);
    for (const key of [...sizes.current.keys()]) if (!present.has(key)) sizes.current.delete(key);
  }, [keys]);

  const layout = useMemo(
    () => computeLayout(keys, sizes.current, estimateSize, gap, footerHeight, joinedKeys),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, estimateSize, gap, footerHeight, layoutVersion, joinedKeys],
  );
  latestLayout.current = layout;

  const onMeasure = useCallback((key: string, height: number) => {
    if (!Number.isFinite(height) || height <= 0) return;
    const held = sizes.current.get(key);
    if (held !== undefined && Math.abs(held - height) < 1) return;
    sizes.current.set(key, height);
    setLayoutVersion((v) => v + 1);
  }, []);

  return { layout, latestLayout, onMeasure };
}

// The footer keeps to the bottom of a last row that grows between its
// throttled measurements (a streaming answer), set on the element so
// that no render is made for it; the next layout puts it in the same place.
export function useFooterFollows(footerRef: RefObject<HTMLDivElement | null>, latestLayout: RefObject<ListLayout | null>) {
  return useCallback(
    (key: string, height: number) => {
      const el = footerRef.current;
      const at = latestLayout.current;
      if (!el || !at || !Number.isFinite(height) || height <= 0) return;
      const row = at.rows[at.rows.length - 1];
      if (row?.key !== key) return;
      el.style.top = `${row.top + height}px`;
    },
    [footerRef, latestLayout],
  );
}

export interface ScrollCallbacks {
  onNearBottomChange?(nearBottom: boolean): void;
  onApproachTop?(): void;
}

// The viewport, whether the user is at the bottom, and the list's own
// scrolls, told apart from the user's.
export function useListScroll(callbacks: RefObject<ScrollCallbacks>) {
  const container = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ scrollTop: 0, height: 0 });
  const nearBottom = useRef(true);
  const lastScrollTop = useRef(0);
  const programmatic = useRef(false);
  const frame = useRef(0);

  const readViewport = useCallback(() => {
    const el = container.current;
    if (!el) return;
    setViewport((v) =>
      v.scrollTop === el.scrollTop && v.height === el.clientHeight ? v : { scrollTop: el.scrollTop, height: el.clientHeight },
    );
  }, []);

  const setNearBottom = useCallback(
    (value: boolean) => {
      nearBottom.current = value;
      callbacks.current.onNearBottomChange?.(value);
    },
    [callbacks],
  );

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

  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    if (event.deltaY >= 0) return;
    const el = container.current;
    if (!el) return;
    if (el.scrollTop <= 0) callbacks.current.onApproachTop?.();
    else setNearBottom(false);
  };

  // A scroll the list makes itself; a position that did not change fires
  // no event, and must not leave the mark for the user's next scroll.
  const setScrollTop = (el: HTMLElement, top: number) => {
    const before = el.scrollTop;
    programmatic.current = true;
    el.scrollTop = top;
    if (el.scrollTop === before) programmatic.current = false;
  };

  return { container, viewport, nearBottom, lastScrollTop, setNearBottom, scrollToBottom, onScroll, onWheel, setScrollTop };
}

type ListScroll = ReturnType<typeof useListScroll>;

interface BottomSignals {
  initialScrollToBottom: boolean;
  itemCount: number;
  scrollToBottomSignal: unknown;
  scrollToBottomBehavior: ScrollBehavior;
  forceScrollToBottomKey: string | null | undefined;
}

// The owner's ways of bringing the bottom into view: once when the list
// first has rows, on its signal while the user is near the bottom, and
// always for a new forced key.
export function useBottomSignals(
  { initialScrollToBottom, itemCount, scrollToBottomSignal, scrollToBottomBehavior, forceScrollToBottomKey }: BottomSignals,
  { nearBottom, scrollToBottom, setNearBottom }: ListScroll,
) {
  const initialDone = useRef(false);

  // Initial scroll, once the list first has rows.
  useEffect(() => {
    if (!initialScrollToBottom || initialDone.current || itemCount === 0) return;
    initialDone.current = true;
    scrollToBottom('auto');
  }, [initialScrollToBottom, itemCount, scrollToBottom]);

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
}

// Sticking to the bottom and anchoring the row being read.
export function useAnchoring(layout: ListLayout, { container, nearBottom, lastScrollTop, setScrollTop }: ListScroll) {
  const previousLayout = useRef<ListLayout | null>(null);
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
}

// The footer's height when it appears and whenever it changes; reading it
// after every render would lay the page out again for each streamed delta.
export function useFooterHeight(
  footerRef: RefObject<HTMLDivElement | null>,
  hasFooter: boolean,
  setFooterHeight: Dispatch<SetStateAction<number>>,
) {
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
  }, [hasFooter, footerRef, setFooterHeight]);
}
