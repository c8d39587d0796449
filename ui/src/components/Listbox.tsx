// A listbox drawn by the page: a button that shows the value and opens a list
// of options. The list floats at a fixed position so that a dialog's
// scrolling content cannot clip it.
import { type CSSProperties, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

import { ChevronDownIcon } from './icons';
import './parts.css';

export interface ListboxOption<T> {
  value: T;
  label: string;
}

export interface ListboxProps<T> {
  options: readonly ListboxOption<T>[];
  value: T;
  onChange(value: T): void;
  // What the button shows; by default the chosen option's label.
  valueLabel?: string;
  disabled?: boolean;
  id?: string;
}

const LIST_MAX = 280;
const GAP = 4;

export function Listbox<T>({ options, value, onChange, valueLabel, disabled = false, id }: ListboxProps<T>) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<CSSProperties>({});
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = id ? `${id}-list` : undefined;

  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    const box = trigger.current.getBoundingClientRect();
    const below = window.innerHeight - box.bottom;
    const above = box.top;
    const up = below < LIST_MAX && above > below;
    setPlace({
      position: 'fixed',
      left: box.left,
      width: box.width,
      maxHeight: LIST_MAX,
      ...(up ? { bottom: window.innerHeight - box.top + GAP } : { top: box.bottom + GAP }),
    });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (trigger.current?.contains(target) || list.current?.contains(target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const at = options.findIndex((option) => option.value === value);
  const step = (delta: number) => {
    const next = at < 0 ? 0 : Math.min(Math.max(at + delta, 0), options.length - 1);
    if (next !== at) onChange(options[next].value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    switch (event.key) {
      case 'Enter':
      case ' ':
        event.preventDefault();
        setOpen((was) => !was);
        break;
      case 'Escape':
        // Only an open list takes Escape; otherwise it closes the dialog.
        if (open) {
          event.preventDefault();
          setOpen(false);
        }
        break;
      case 'ArrowDown':
        event.preventDefault();
        if (!open) setOpen(true);
        else step(1);
        break;
      case 'ArrowUp':
        if (!open) return;
        event.preventDefault();
        step(-1);
        break;
    }
  };

  return (
    <>
      <button
        ref={trigger}
        id={id}
        type="button"
        className="listbox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        data-owns-escape={open ? '' : undefined}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
        onKeyDown={onKeyDown}
      >
        <span>{valueLabel ?? options[at]?.label ?? ''}</span>
        <ChevronDownIcon size={14} />
      </button>
      {open &&
        createPortal(
          <ul ref={list} id={listId} role="listbox" className="listbox__list" style={place}>
            {options.map((option, index) => {
              const selected = index === at;
              return (
                <li
                  key={String(option.value)}
                  role="option"
                  aria-selected={selected}
                  className={selected ? 'listbox__option is-selected' : 'listbox__option'}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => {
                    onChange(option.value);
                    setOpen(false);
                  }}
                >
                  <span className="listbox__check" aria-hidden="true">
                    {selected ? '✓' : ''}
                  </span>
                  {option.label}
                </li>
              );
            })}
          </ul>,
          document.body,
        )}
    </>
  );
}
