// The buttons of the UI: one family of variants and sizes, drawn from the
// button tokens. An icon button has no text of its own, so its label is
// required and serves as name and tooltip at once.
import { type ButtonHTMLAttributes, forwardRef, type ReactNode } from 'react';

import './parts.css';

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'ghost';
export type ButtonSize = 'sm' | 'md' | 'lg';

const join = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(' ');

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', size = 'md', className, type = 'button', ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={join('button', `button--${variant}`, size !== 'md' && `button--${size}`, className)}
      {...rest}
    />
  );
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children'> {
  label: string;
  icon: ReactNode;
  variant?: ButtonVariant;
  size?: ButtonSize;
  // A tooltip other than the label, for a state the name does not tell.
  tooltip?: string;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, variant = 'ghost', size = 'md', className, tooltip, type = 'button', ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      title={tooltip ?? label}
      className={join('icon-button', `icon-button--${variant}`, size !== 'md' && `icon-button--${size}`, className)}
      {...rest}
    >
      {icon}
    </button>
  );
});
