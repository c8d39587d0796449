// A step of the stream that only lengthens the last text of the tail block.
// Most steps add a few words to the paragraph, heading or list item being
// written; parsing the block again for them costs a frame. When the added
// characters cannot change what the parser makes of the block, the text
// node the last parse drew is written in place instead, with the text the
// parser would give it. Anything else is parsed whole.
import { mayHoldGfm } from './MarkdownContent';

// The parts of the syntax tree read here.
interface TreeNode {
  type: string;
  tagName?: string;
  value?: string;
  children?: TreeNode[];
  position?: { end: { offset?: number } };
}

// How to reach the text from the block's root: at each level, the number of
// line breaks the renderer put after it, and the element's tag (null for the
// text itself).
interface Step {
  skip: number;
  tag: string | null;
}

// The last text of a parsed block, when it ends the block's source.
export interface TailText {
  source: string;
  path: Step[];
  value: string;
  end: number;
}

const CONTAINERS = new Set(['ul', 'ol', 'li', 'blockquote', 'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
const TEXT_PARENTS = new Set(['p', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']);

// The renderer's own line breaks between and after elements: no source.
function isLineBreak(node: TreeNode): boolean {
  return node.type === 'text' && node.value === '\n' && !node.position;
}

// The text that ends the tree, reached through the last child of each
// container; null when the tree ends in anything else (an element, a code
// block, raw HTML, a footnote section).
export function lastText(tree: TreeNode, source: string): TailText | null {
  const path: Step[] = [];
  let node = tree;
  for (;;) {
    const children = node.children ?? [];
    let at = children.length - 1;
    while (at >= 0 && isLineBreak(children[at])) at--;
    if (at < 0) return null;
    const child = children[at];
    const skip = children.length - 1 - at;
    if (child.type === 'text') {
      const end = child.position?.end.offset;
      if (node === tree || !TEXT_PARENTS.has(node.tagName ?? '') || end === undefined) return null;
      path.push({ skip, tag: null });
      return { source, path, value: child.value ?? '', end };
    }
    if (child.type !== 'element' || !CONTAINERS.has(child.tagName ?? '')) return null;
    path.push({ skip, tag: child.tagName ?? '' });
    node = child;
  }
}

// A rehype plugin that hands `record` the last text of each tree it sees.
export function recordLastText(record: (text: TailText | null) => void) {
  return () => (tree: TreeNode, file: { value: unknown }) => {
    record(lastText(tree, String(file.value)));
  };
}

// The text node drawn for `text` in `root`, whose last children are the
// block's elements as the renderer made them; null if the page differs.
export function findTextNode(root: Node, text: TailText): Text | null {
  let node: Node = root;
  for (const step of text.path) {
    let child = node.lastChild;
    for (let n = 0; n < step.skip; n++) {
      if (!(child instanceof Text) || child.data !== '\n') return null;
      child = child.previousSibling;
    }
    if (step.tag === null) return child instanceof Text && child.data === text.value ? child : null;
    if (!(child instanceof Element) || child.localName !== step.tag) return null;
    node = child;
  }
  return null;
}

// Characters that can start, end or escape inline syntax, a GitHub
// extension's marks, line ends, tabs and control characters, but for the
// emphasis marks. Any other character added after a text only lengthens it.
const INERT = /^[^\x00-\x1f\x7f`\\[\]()<>&;#~|@:]+$/;
const EMPHASIS_RUN = /\*+|_+/g;

// Whether every run of emphasis marks that the added characters make or
// lengthen follows a space: such a run cannot close an emphasis (it is not
// right-flanking), so until a later step closes it, it is text.
function emphasisStaysText(content: string, added: number): boolean {
  let from = added;
  while (from > 0 && (content[from - 1] === '*' || content[from - 1] === '_')) from--;
  EMPHASIS_RUN.lastIndex = from;
  for (let run = EMPHASIS_RUN.exec(content); run; run = EMPHASIS_RUN.exec(content)) {
    if (content[run.index - 1] !== ' ') return false;
  }
  return true;
}
// A line that reads as text: container marks, a heading's, then a letter.
// A line so begun cannot turn into another kind of block by what follows
// on it (a fence, a rule, an underline, HTML, a list item of its own).
const TEXT_LINE = /^(?: *(?:[-+*] |\d{1,9}[.)] |>))* *(?:#{1,6} +)?[A-Za-z]/;

// The text the parser gives the last text of `content` (the parsed source
// with characters added), when the added characters only lengthen it: the
// source ends in that text and its trailing spaces, the last line reads as
// text, nothing is escaped by a backslash before them, and they hold no
// mark of any syntax but emphasis marks that cannot close. Otherwise null:
// the block is to be parsed.
export function lengthenedText(text: TailText, content: string): string | null {
  const { source } = text;
  if (content.length <= source.length || !content.startsWith(source)) return null;
  const added = content.slice(source.length);
  if (!INERT.test(added) || mayHoldGfm(content) || source.endsWith('\\')) return null;
  if (!emphasisStaysText(content, source.length)) return null;
  const trailing = source.slice(text.end);
  if (!/^ *$/.test(trailing)) return null;
  if (!TEXT_LINE.test(source.slice(source.lastIndexOf('\n') + 1))) return null;
  // Spaces inside a text are kept as written; those that end the block are not.
  return (text.value + trailing + added).replace(/ +$/, '');
}
