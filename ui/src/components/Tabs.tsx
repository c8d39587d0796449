// A row of tabs: one stop of the Tab order, arrow keys, Home and End move
// between the tabs and show the one they reach.
import type { ReactNode } from 'react';

import { type Orientation, rovingKeyDown } from './useRovingFocus';
import './parts.css';

export interface TabItem<T extends string> {
  id: T;
  label: ReactNode;
  icon?: ReactNode;
  disabled?: boolean;
}

interface TabsProps<T extends string> {
  items: TabItem<T>[];
  value: T;
  onChange(id: T): void;
  label: string;
  orientation?: Exclude<Orientation, 'both'>;
  className?: string;
  idPrefix?: string;
}

export function Tabs<T extends string>({
  items,
  value,
  onChange,
  label,
  orientation = 'horizontal',
  className,
  idPrefix,
}: TabsProps<T>) {
  return (
    <div
      className={className ? `tabs tabs--${orientation} ${className}` : `tabs tabs--${orientation}`}
      role="tablist"
      aria-label={label}
      aria-orientation={orientation}
      onKeyDown={(event) =>
        rovingKeyDown(event, '[role="tab"]', orientation, (item) => onChange(item.dataset.tabId as T))
      }
    >
      {items.map((item) => {
        const selected = item.id === value;
        return (
          <button
            key={item.id}
            type="button"
            role="tab"
            id={idPrefix ? `${idPrefix}-tab-${item.id}` : undefined}
            aria-controls={idPrefix ? `${idPrefix}-panel` : undefined}
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
            disabled={item.disabled}
            data-tab-id={item.id}
            className={selected ? 'tabs__tab is-selected' : 'tabs__tab'}
            onClick={() => onChange(item.id)}
          >
            {item.icon}
            {item.label}
          </button>
        );
      })}
    </div>
  );
}
