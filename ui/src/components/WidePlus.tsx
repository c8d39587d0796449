// The full-width plus of "＋ New" is missing from many Linux fonts: the
// character stays in the text for copying and screen readers, and two bars
// draw it.
export function WidePlus() {
  return <span className="wide-plus">＋</span>;
}
