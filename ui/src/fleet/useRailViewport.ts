// What the rail's list shows of its content: the scrolled part, and where
// each group starts, so that only the rows near it are drawn.
import { type RefObject, useLayoutEffect, useState } from 'react';

interface Viewport {
  top: number;
  height: number;
}

export function useRailViewport(list: RefObject<HTMLDivElement | null>) {
  // Until the list is measured, it is taken to be as tall as the window.
  const [viewport, setViewport] = useState<Viewport>(() => ({ top: 0, height: window.innerHeight }));
  const [groupTops, setGroupTops] = useState<Record<string, number>>({});

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const read = () => {
      const next = { top: el.scrollTop, height: el.clientHeight || window.innerHeight };
      setViewport((held) => (held.top === next.top && held.height === next.height ? held : next));
    };
    read();
    el.addEventListener('scroll', read, { passive: true });
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(read) : null;
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', read);
      observer?.disconnect();
    };
  }, []);

  // Where each group starts in the list's content: its heading's height
  // comes from the style sheet, and the rows below it have their exact
  // height drawn or not, so this settles after one look. The scroll offset
  // is read again too: a list that grew shorter (a filter) may have been
  // clamped without a scroll event.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (el.scrollTop !== viewport.top) setViewport((held) => ({ ...held, top: el.scrollTop }));
    const tops: Record<string, number> = {};
    for (const group of el.querySelectorAll<HTMLElement>('.rail-group[data-group]')) {
      tops[group.dataset.group ?? ''] = group.offsetTop;
    }
    setGroupTops((held) => {
      const keys = Object.keys(tops);
      return keys.length === Object.keys(held).length && keys.every((key) => held[key] === tops[key]) ? held : tops;
    });
  });

  return { viewport, groupTops };
}
