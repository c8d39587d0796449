// The one pattern of the approval cards and the question panel: a tag, a
// subtitle and a collapse button on top; collapsed, one line; expanded, a
// body that scrolls past the smaller of 60% of the view and 600 px.
import type { HTMLAttributes, ReactNode } from 'react';

import { Card } from '../components/Card';
import './approvals.css';

export interface ApprovalCardProps extends Omit<HTMLAttributes<HTMLElement>, 'title'> {
  tag: ReactNode;
  subtitle?: ReactNode;
  collapsed: boolean;
  onToggle(): void;
  // What the collapse button says it does to the card ("request", "question").
  noun: string;
  summary: ReactNode;
  children: ReactNode;
  tone?: 'warning' | 'info';
}

export function ApprovalCard({
  tag,
  subtitle,
  collapsed,
  onToggle,
  noun,
  summary,
  children,
  tone = 'warning',
  className,
  ...rest
}: ApprovalCardProps) {
  return (
    <Card
      as="article"
      className={['approval-card', `approval-card--${tone}`, collapsed && 'is-collapsed', className].filter(Boolean).join(' ')}
      {...rest}
    >
      <header className="approval-card__header">
        <div className="approval-card__heading">
          <span className="approval-card__tag">{tag}</span>
          {subtitle && <span className="approval-card__subtitle">{subtitle}</span>}
        </div>
        <button
          type="button"
          className="approval-card__collapse"
          aria-label={collapsed ? `Expand ${noun}` : `Collapse ${noun}`}
          title={collapsed ? 'Expand' : 'Collapse'}
          aria-expanded={!collapsed}
          onClick={onToggle}
        >
          {collapsed ? '▸' : '▾'}
        </button>
      </header>
      {collapsed ? <div className="approval-card__summary">{summary}</div> : <div className="approval-card__body">{children}</div>}
    </Card>
  );
}
