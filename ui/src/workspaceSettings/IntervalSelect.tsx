// A listbox of interval presets. The list floats at a fixed position so that
// the dialog's scrolling content cannot clip it.
import { type CSSProperties, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

import { ChevronDownIcon } from '../components/icons';
import { INTERVAL_PRESETS, intervalLabel } from './scheduleModel';

interface IntervalSelectProps {
  value: number;
  onChange(minutes: number): void;
  disabled?: boolean;
  id?: string;
}

const LIST_MAX = 280;
const GAP = 4;

export function IntervalSelect({ value, onChange, disabled = false, id }: IntervalSelectProps) {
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

  const at = INTERVAL_PRESETS.findIndex((preset) => preset.minutes === value);
  const step = (delta: number) => {
    const next = at < 0 ? 0 : Math.min(Math.max(at + delta, 0), INTERVAL_PRESETS.length - 1);
    if (next !== at) onChange(INTERVAL_PRESETS[next].minutes);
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
        className="interval-select"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        data-owns-escape={open ? '' : undefined}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
        onKeyDown={onKeyDown}
      >
        <span>{intervalLabel(value)}</span>
        <ChevronDownIcon size={14} />
      </button>
      {open &&
        createPortal(
          <ul ref={list} id={listId} role="listbox" className="interval-select__list" style={place}>
            {INTERVAL_PRESETS.map((preset) => {
              const selected = preset.minutes === value;
              return (
                <li
                  key={preset.minutes}
                  role="option"
                  aria-selected={selected}
                  className={selected ? 'interval-select__option is-selected' : 'interval-select__option'}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => {
                    onChange(preset.minutes);
                    setOpen(false);
                  }}
                >
                  <span className="interval-select__check" aria-hidden="true">
                    {selected ? '✓' : ''}
                  </span>
                  {preset.label}
                </li>
              );
            })}
          </ul>,
          document.body,
        )}
    </>
  );
}
