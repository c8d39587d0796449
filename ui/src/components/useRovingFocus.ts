// Arrow keys, Home and End between the items of a group that is one stop of
// the Tab order: tabs, radio choices, the sections of a sidebar. The handler
// goes on the group; items are its descendants that match `selector` and
// are not disabled.
import type { KeyboardEvent } from 'react';

export type Orientation = 'horizontal' | 'vertical' | 'both';

const KEYS: Record<Orientation, { next: string[]; previous: string[] }> = {
  horizontal: { next: ['ArrowRight'], previous: ['ArrowLeft'] },
  vertical: { next: ['ArrowDown'], previous: ['ArrowUp'] },
  both: { next: ['ArrowRight', 'ArrowDown'], previous: ['ArrowLeft', 'ArrowUp'] },
};

// The index the key moves to from `current` among `count` items, or null
// for a key that does not move.
export function nextIndex(key: string, current: number, count: number, orientation: Orientation): number | null {
  if (count === 0) return null;
  const keys = KEYS[orientation];
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  if (keys.next.includes(key)) return current < 0 ? 0 : (current + 1) % count;
  if (keys.previous.includes(key)) return current < 0 ? count - 1 : (current - 1 + count) % count;
  return null;
}

export function rovingKeyDown(
  event: KeyboardEvent<HTMLElement>,
  selector: string,
  orientation: Orientation,
  onMove?: (item: HTMLElement, index: number) => void,
): void {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const items = Array.from(event.currentTarget.querySelectorAll<HTMLElement>(selector)).filter(
    (item) => !item.hasAttribute('disabled') && item.getAttribute('aria-disabled') !== 'true',
  );
  const current = items.findIndex((item) => item === document.activeElement || item.contains(document.activeElement));
  const index = nextIndex(event.key, current, items.length, orientation);
  if (index === null) return;
  event.preventDefault();
  items[index].focus();
  onMove?.(items[index], index);
}
