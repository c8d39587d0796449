import './Dialog.css';

export function BusyOverlay({ open, title, body }: { open: boolean; title: string; body: string }) {
  if (!open) return null;
  return (
    <div className="dialog-backdrop">
      <div className="dialog dialog--busy" role="alertdialog" aria-busy="true" aria-label={title}>
        <span className="busy-spinner" aria-hidden="true" />
        <h2 className="dialog__title">{title}</h2>
        <p className="dialog__text">{body}</p>
      </div>
    </div>
  );
}
