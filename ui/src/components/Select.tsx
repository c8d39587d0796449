// A select drawn by the page in both themes: the native control keeps its
// keyboard and its list, but not the toolkit's grey button, which the dark
// theme cannot restyle.
import { forwardRef, type SelectHTMLAttributes } from 'react';

import { ChevronDownIcon } from './icons';
import './parts.css';

export interface SelectProps extends SelectHTMLAttributes<HTMLSelectElement> {
  size?: never;
  compact?: boolean;
  wrapperClassName?: string;
}

export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select(
  { className, wrapperClassName, compact = false, children, ...rest },
  ref,
) {
  const wrapper = ['select', compact && 'select--compact', wrapperClassName].filter(Boolean).join(' ');
  return (
    <span className={wrapper}>
      <select ref={ref} className={className ? `select__control ${className}` : 'select__control'} {...rest}>
        {children}
      </select>
      <ChevronDownIcon size={compact ? 12 : 14} className="select__chevron" />
    </span>
  );
});
