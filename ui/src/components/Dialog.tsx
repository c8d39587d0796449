// The one modal of the UI. Opening takes the focus to the named control or
// the first one; Tab and Shift+Tab go round inside; Escape and a press on the
// backdrop close only the topmost dialog, and never one that is busy;
// closing gives the focus back to where it was. The page behind does not
// scroll while any dialog is open.
import {
  createContext,
  type ReactNode,
  type RefObject,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
} from 'react';
import { createPortal } from 'react-dom';

import { tabbables } from './focus';
import { CloseIcon } from './icons';
import { IconButton } from './Button';
import './parts.css';

interface OpenDialog {
  depth: number;
  order: number;
  panel: RefObject<HTMLDivElement | null>;
  escape(): void;
}

// Every open dialog; the topmost is the deepest nested, and among equals the
// one opened last.
const open = new Set<OpenDialog>();
let opened = 0;
let savedOverflow: string | null = null;

function topmost(): OpenDialog | null {
  let top: OpenDialog | null = null;
  for (const entry of open) {
    if (!top || entry.depth > top.depth || (entry.depth === top.depth && entry.order > top.order)) top = entry;
  }
  return top;
}

function onKeyDown(event: KeyboardEvent) {
  const top = topmost();
  const panel = top?.panel.current;
  if (!top || !panel) return;
  if (event.key === 'Escape') {
    // A menu open in the dialog closes first, on its own, and so does a
    // control that says it takes Escape itself (an open listbox's trigger).
    if ((event.target as Element | null)?.closest?.('[role="menu"], [data-owns-escape]')) return;
    event.preventDefault();
    event.stopPropagation();
    top.escape();
    return;
  }
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  if ((event.target as Element | null)?.closest?.('[role="menu"]')) return;
  const items = tabbables(panel);
  event.preventDefault();
  if (items.length === 0) {
    panel.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

// Focus that lands outside the topmost dialog (a click on the page behind
// a transparent spot, a script) is taken back in.
function onFocusIn(event: FocusEvent) {
  const panel = topmost()?.panel.current;
  const target = event.target as Node | null;
  if (!panel || !target || panel.contains(target)) return;
  (tabbables(panel)[0] ?? panel).focus();
}

function register(entry: OpenDialog) {
  if (open.size === 0) {
    window.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    savedOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
  }
  open.add(entry);
  return () => {
    open.delete(entry);
    if (open.size > 0) return;
    window.removeEventListener('keydown', onKeyDown, true);
    document.removeEventListener('focusin', onFocusIn);
    document.body.style.overflow = savedOverflow ?? '';
    savedOverflow = null;
  };
}

// An opener shown only while the focus is within its row (a row's action
// buttons) cannot take the focus while hidden: the row takes it first, which
// shows the opener again.
function giveBack(opener: HTMLElement) {
  opener.focus();
  if (document.activeElement === opener) return;
  const holder = opener.parentElement?.closest<HTMLElement>('[tabindex]:not([tabindex="-1"])');
  if (!holder) return;
  holder.focus();
  opener.focus();
}

const DepthContext = createContext(0);

export interface DialogProps {
  open: boolean;
  onClose(): void;
  // A heading drawn at the top; it names the dialog unless `label` does.
  title?: ReactNode;
  // A dialog over another one has a heading below the other's.
  headingLevel?: 2 | 3;
  label?: string;
  // A close button beside the title, and its name when not "Close".
  closeButton?: boolean;
  closeLabel?: string;
  busy?: boolean;
  role?: 'dialog' | 'alertdialog';
  // The control to focus on opening, else the first one.
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  backdropClassName?: string;
  headerClassName?: string;
  footer?: ReactNode;
  children?: ReactNode;
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return <DialogFrame {...props} />;
}

function DialogFrame({
  onClose,
  title,
  headingLevel = 2,
  label,
  closeButton = false,
  closeLabel = 'Close',
  busy = false,
  role = 'dialog',
  initialFocus,
  className,
  backdropClassName,
  headerClassName,
  footer,
  children,
}: DialogProps) {
  const depth = useContext(DepthContext) + 1;
  const titleId = useId();
  const Heading = headingLevel === 3 ? 'h3' : 'h2';
  const panel = useRef<HTMLDivElement>(null);
  const latest = useRef({ busy, onClose });
  latest.current = { busy, onClose };

  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const unregister = register({
      depth,
      order: ++opened,
      panel,
      escape: () => {
        if (!latest.current.busy) latest.current.onClose();
      },
    });
    return () => {
      unregister();
      // Back to where the focus was, unless it has gone somewhere of its
      // own meanwhile (another dialog that opened, a field elsewhere).
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || panel.current?.contains(now);
      if (lost && before && before.isConnected && before !== document.body) giveBack(before);
    };
  }, [depth]);

  // After the children's own effects, so that their state is in place.
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    if (el.contains(document.activeElement) && document.activeElement !== el) return;
    const target = initialFocus?.current ?? tabbables(el)[0] ?? el;
    target.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const classes = ['dialog'];
  if (className) classes.push(className);
  return createPortal(
    <DepthContext.Provider value={depth}>
      <div
        className={backdropClassName ? `dialog-backdrop ${backdropClassName}` : 'dialog-backdrop'}
        onMouseDown={(event) => {
          if (event.target === event.currentTarget && !latest.current.busy) latest.current.onClose();
        }}
        // The dialog's events are its own: they must not reach the part of
        // the page the dialog was opened from.
        onClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => event.stopPropagation()}
      >
        <div
          ref={panel}
          className={classes.join(' ')}
          role={role}
          aria-modal="true"
          aria-labelledby={title && !label ? titleId : undefined}
          aria-label={label}
          aria-busy={busy || undefined}
          tabIndex={-1}
        >
          {(title || closeButton) && (
            <header className={headerClassName ? `dialog__header ${headerClassName}` : 'dialog__header'}>
              {title && (
                <Heading id={titleId} className="dialog__title">
                  {title}
                </Heading>
              )}
              {closeButton && (
                <IconButton
                  label={closeLabel}
                  icon={<CloseIcon />}
                  className="dialog__close"
                  disabled={busy}
                  onClick={onClose}
                />
              )}
            </header>
          )}
          {children}
          {footer && <div className="dialog__footer">{footer}</div>}
        </div>
      </div>
    </DepthContext.Provider>,
    document.body,
  );
}
