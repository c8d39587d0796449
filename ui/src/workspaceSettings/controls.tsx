// The small controls the settings sections share.
import type { ReactNode } from 'react';

import { TextField } from '../components/TextField';

interface SwitchProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}

// An on/off switch with its label, a checkbox underneath for the keyboard
// and assistive technology.
export function Switch({ label, checked, disabled = false, onChange }: SwitchProps) {
  return (
    <label className={disabled ? 'ws-switch is-disabled' : 'ws-switch'}>
      <input
        type="checkbox"
        role="switch"
        className="ws-switch__input"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="ws-switch__track" aria-hidden="true">
        <span className="ws-switch__thumb" />
      </span>
      <span className="ws-switch__label">{label}</span>
    </label>
  );
}

// The "×" of a chip or a row.
export function RemoveButton({ label, disabled, onClick }: { label: string; disabled: boolean; onClick(): void }) {
  return (
    <button type="button" className="ws-chip__remove" aria-label={label} disabled={disabled} onClick={onClick}>
      ×
    </button>
  );
}

interface EntryInputProps {
  label: string;
  placeholder: string;
  value: string;
  disabled: boolean;
  onChange(text: string): void;
  onEnter(): void;
}

// A monospaced text field for a path or a command, added with Enter.
export function EntryInput({ label, placeholder, value, disabled, onChange, onEnter }: EntryInputProps) {
  return (
    <input
      className="settings-input settings-input--mono"
      type="text"
      placeholder={placeholder}
      aria-label={label}
      value={value}
      disabled={disabled}
      spellCheck={false}
      autoCorrect="off"
      autoCapitalize="off"
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          onEnter();
        }
      }}
    />
  );
}

export function SectionError({ children }: { children: ReactNode }) {
  if (!children) return null;
  return (
    <div className="banner banner--error" role="alert">
      {children}
    </div>
  );
}

interface RequiredTextFieldProps {
  label: string;
  value: string;
  disabled: boolean;
  onChange(text: string): void;
}

// A one-line text field that must not stay empty, at most 100 characters.
export function RequiredTextField({ label, value, disabled, onChange }: RequiredTextFieldProps) {
  return (
    <TextField
      label={
        <>
          {label} <span className="settings-required">*</span>
        </>
      }
      type="text"
      maxLength={100}
      value={value}
      disabled={disabled}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}
