// Where the keyboard goes when a card under the conversation is decided or
// its question answered: the card leaves the page, and with it the focused
// control. The next waiting card takes the focus, or else the composer, so
// that a keyboard user never lands on the page body.

const FOCUSABLE = 'input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled])';

// The first control a user decides with: a question's choice or answer
// box, else a card's first decision; the fields for a prefix or a path and
// the header's collapse button come after.
export function firstControl(card: Element): HTMLElement | null {
  const body = card.querySelector('.approval-card__body');
  if (!body) return card.querySelector<HTMLElement>(FOCUSABLE);
  return (
    body.querySelector<HTMLElement>('input[type="radio"]:checked:not([disabled])') ??
    body.querySelector<HTMLElement>('input[type="radio"]:not([disabled]), input[type="checkbox"]:not([disabled]), textarea:not([disabled])') ??
    body.querySelector<HTMLElement>('.approval-actions button:not([disabled])') ??
    body.querySelector<HTMLElement>(FOCUSABLE)
  );
}

// Scrolls the region of waiting cards so that the card's header is at its
// top. Only that region moves: the page's own boxes, which clip, stay put.
export function revealCard(card: Element): void {
  const region = card.closest('.approvals-region');
  if (!(region instanceof HTMLElement)) return;
  const delta = card.getBoundingClientRect().top - region.getBoundingClientRect().top;
  if (Math.abs(delta) >= 1) region.scrollTop += delta;
}

function composerField(): HTMLElement | null {
  return document.querySelector<HTMLElement>('textarea[aria-label="Message"]:not([disabled])');
}

// Called once a card has left the page (after the commit that removed it);
// does nothing when the focus is somewhere else, where the user put it.
export function focusAfterCardLeft(): void {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  const next = document.querySelector('.approvals-region .approval-card');
  const target = (next && firstControl(next)) ?? composerField();
  if (!target) return;
  target.focus({ preventScroll: true });
  if (next) revealCard(next);
}
