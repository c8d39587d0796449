// Whether a media query matches now, following its changes; false where the
// page cannot ask.
import { useSyncExternalStore } from 'react';

function query(text: string): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(text) : null;
}

export function useMediaQuery(text: string): boolean {
  return useSyncExternalStore(
    (changed) => {
      const list = query(text);
      if (!list) return () => {};
      if (typeof list.addEventListener === 'function') {
        list.addEventListener('change', changed);
        return () => list.removeEventListener?.('change', changed);
      }
      list.addListener?.(changed);
      return () => list.removeListener?.(changed);
    },
    () => query(text)?.matches === true,
    () => false,
  );
}
