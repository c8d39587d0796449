import { Dialog } from '../components/Dialog';
import './dialogs.css';

const ignore = () => {};

// Work the user waits for: nothing to press, nothing closes it.
export function BusyOverlay({ open, title, body }: { open: boolean; title: string; body: string }) {
  return (
    <Dialog open={open} onClose={ignore} busy role="alertdialog" label={title} className="dialog--busy">
      <span className="busy-spinner" aria-hidden="true" />
      <h2 className="dialog__title">{title}</h2>
      <p className="dialog__text">{body}</p>
    </Dialog>
  );
}
