// A dialog drawn over the settings dialog. It has no key handling of its
// own: Escape closes the whole settings dialog. A click on the backdrop
// closes it unless it is busy.
import type { ReactNode } from 'react';

import { CloseIcon } from './settingsIcons';

interface SettingsSubDialogProps {
  title: ReactNode;
  label: string;
  busy?: boolean;
  className?: string;
  onClose(): void;
  children: ReactNode;
}

export function SettingsSubDialog({ title, label, busy = false, className, onClose, children }: SettingsSubDialogProps) {
  return (
    <div
      className="settings-subdialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <div
        className={className ? `settings-subdialog ${className}` : 'settings-subdialog'}
        role="dialog"
        aria-modal="true"
        aria-label={label}
      >
        <header className="settings-subdialog__header">
          <h3>{title}</h3>
          <button
            type="button"
            className="settings-icon-button"
            title="Close"
            aria-label="Close"
            disabled={busy}
            onClick={onClose}
          >
            <CloseIcon />
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
