// A menu behind a button. A click, Enter, Space or Down on the button opens
// it with its first item focused (Up: the last); arrow keys, Home and End
// move; Enter or a click runs an item; Escape, Tab or a press outside close
// it, and the focus goes back to the button. The list is drawn fixed at the
// button, so a scrolling container cannot clip it.
import {
  type KeyboardEvent,
  type ReactNode,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
} from 'react';
import { createPortal } from 'react-dom';

import { nextIndex } from './useRovingFocus';
import './parts.css';

export interface MenuItem {
  label: string;
  onSelect(): void;
  disabled?: boolean;
  danger?: boolean;
  icon?: ReactNode;
}

export interface MenuTriggerProps {
  ref: (element: HTMLButtonElement | null) => void;
  'aria-haspopup': 'menu';
  'aria-expanded': boolean;
  'aria-controls': string | undefined;
  onClick(event: React.MouseEvent): void;
  onKeyDown(event: KeyboardEvent): void;
}

interface MenuProps {
  items: MenuItem[];
  label: string;
  // Draws the button; spread the given properties onto it.
  trigger(props: MenuTriggerProps): ReactNode;
  className?: string;
  onOpenChange?(open: boolean): void;
}

interface Place {
  top: number;
  right: number;
}

export function Menu({ items, label, trigger, className, onOpenChange }: MenuProps) {
  const [open, setOpen] = useState<null | 'first' | 'last'>(null);
  const [place, setPlace] = useState<Place>({ top: 0, right: 0 });
  const button = useRef<HTMLButtonElement | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const id = useId();
  const notify = useRef(onOpenChange);
  notify.current = onOpenChange;

  const show = (from: 'first' | 'last') => {
    const box = button.current?.getBoundingClientRect();
    if (box) setPlace({ top: box.bottom + 4, right: Math.max(4, window.innerWidth - box.right) });
    setOpen(from);
    notify.current?.(true);
  };

  const close = useCallback((refocus: boolean) => {
    setOpen(null);
    notify.current?.(false);
    if (refocus) button.current?.focus();
  }, []);

  const enabled = () =>
    Array.from(list.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not([disabled])') ?? []);

  // Focus the first or last item; above the button when there is no room
  // below.
  useLayoutEffect(() => {
    if (!open || !list.current) return;
    const box = list.current.getBoundingClientRect();
    const anchor = button.current?.getBoundingClientRect();
    if (anchor && box.height > 0 && box.bottom > window.innerHeight - 4 && anchor.top - box.height - 4 >= 4) {
      setPlace((p) => ({ ...p, top: anchor.top - box.height - 4 }));
    }
    const targets = enabled();
    (open === 'last' ? targets[targets.length - 1] : targets[0])?.focus();
  }, [open]);

  // A press anywhere outside closes it, without taking the focus back.
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node;
      if (list.current?.contains(target) || button.current?.contains(target)) return;
      close(false);
    };
    document.addEventListener('mousedown', onPointer);
    return () => document.removeEventListener('mousedown', onPointer);
  }, [open, close]);

  const onListKey = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      close(true);
      return;
    }
    if (event.key === 'Tab') {
      event.preventDefault();
      close(true);
      return;
    }
    const targets = enabled();
    const at = targets.indexOf(document.activeElement as HTMLButtonElement);
    const index = nextIndex(event.key, at, targets.length, 'vertical');
    if (index === null) return;
    event.preventDefault();
    targets[index].focus();
  };

  const triggerProps: MenuTriggerProps = {
    ref: (element) => {
      button.current = element;
    },
    'aria-haspopup': 'menu',
    'aria-expanded': open !== null,
    'aria-controls': open ? id : undefined,
    onClick: (event) => {
      event.stopPropagation();
      if (open) close(false);
      else show('first');
    },
    onKeyDown: (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        event.stopPropagation();
        show(event.key === 'ArrowUp' ? 'last' : 'first');
      }
    },
  };

  return (
    <>
      {trigger(triggerProps)}
      {open &&
        createPortal(
          <div
            ref={list}
            id={id}
            className={className ? `menu ${className}` : 'menu'}
            role="menu"
            aria-label={label}
            style={{ top: place.top, right: place.right }}
            onKeyDown={onListKey}
            // The menu's events are its own, not the row's it opened from.
            onClick={(event) => event.stopPropagation()}
            onMouseDown={(event) => event.stopPropagation()}
          >
            {items.map((item) => (
              <button
                key={item.label}
                type="button"
                role="menuitem"
                tabIndex={-1}
                className={item.danger ? 'menu__item is-danger' : 'menu__item'}
                disabled={item.disabled}
                onClick={() => {
                  close(true);
                  item.onSelect();
                }}
              >
                {item.icon}
                {item.label}
              </button>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
