// A dialog drawn over the settings dialog. Escape and a click on the
// backdrop close this one only, unless it is busy.
import type { ReactNode } from 'react';

import { Dialog } from '../components/Dialog';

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
    <Dialog
      open
      title={title}
      headingLevel={3}
      label={label}
      closeButton
      busy={busy}
      onClose={onClose}
      className={className ? `settings-subdialog ${className}` : 'settings-subdialog'}
      backdropClassName="settings-subdialog-backdrop"
      headerClassName="settings-subdialog__header"
    >
      {children}
    </Dialog>
  );
}
