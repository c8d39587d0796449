// A raised surface that groups one thing: a record in a list, a choice, a
// form section.
import type { HTMLAttributes } from 'react';

import './parts.css';

export interface CardProps extends HTMLAttributes<HTMLElement> {
  as?: 'div' | 'li' | 'section' | 'article';
  tone?: 'default' | 'sunken';
  compact?: boolean;
}

export function Card({ as: Tag = 'div', tone = 'default', compact = false, className, ...rest }: CardProps) {
  const classes = ['card'];
  if (tone !== 'default') classes.push(`card--${tone}`);
  if (compact) classes.push('card--compact');
  if (className) classes.push(className);
  return <Tag className={classes.join(' ')} {...rest} />;
}
