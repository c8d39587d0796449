// Splitting a streamed markdown text into finished blocks, which are parsed
// once, and a tail that is parsed on every step; and making the tail
// renderable while its fences, code spans and links are still open.

export interface SplitBlocks {
  completed: string[];
  tail: string;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

// A split and the length of text its finished blocks cover; a block ends
// only outside a fence, so the scan of a longer text can go on from there.
export interface ResumableSplit extends SplitBlocks {
  text: string;
  done: number;
}

// The split of a text that grows at its end: only what follows the last
// finished block is scanned again, and finished blocks keep their strings.
export function splitGrowingMarkdown(text: string, previous: ResumableSplit | null): ResumableSplit {
  if (previous && text.length >= previous.done && text.startsWith(previous.text.slice(0, previous.done))) {
    if (text === previous.text) return previous;
    return scan(text, previous.completed.slice(), previous.done);
  }
  return scan(text, [], 0);
}

export function splitMarkdownBlocks(text: string): SplitBlocks {
  const { completed, tail } = scan(text, [], 0);
  return { completed, tail };
}

function scan(text: string, completed: string[], from: number): ResumableSplit {
  let blockStart = from;
  let at = from;
  let fence: { char: string; length: number } | null = null;
  for (;;) {
    const end = text.indexOf('\n', at);
    if (end < 0) break;
    const line = text.slice(at, end);
    const next = end + 1;
    const match = FENCE.exec(line);
    if (fence) {
      if (match && match[1][0] === fence.char && match[1].length >= fence.length && match[2].trim() === '') fence = null;
    } else if (match) {
      fence = { char: match[1][0], length: match[1].length };
    } else if (line.trim() === '') {
      const block = text.slice(blockStart, next);
      if (block.trim() !== '') completed.push(block);
      blockStart = next;
    }
    at = next;
  }
  return { completed, tail: text.slice(blockStart), text, done: blockStart };
}

function count(text: string, needle: string): number {
  let n = 0;
  for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + needle.length)) n++;
  return n;
}

export function repairMarkdownTail(tail: string): string {
  if (count(tail, '```') % 2 === 1) return `${tail.replace(/\s+$/, '')}\n\`\`\``;
  let repaired = tail;
  const outsideFences = repaired.replace(/```[\s\S]*?```/g, '');
  if (count(outsideFences, '`') % 2 === 1) {
    const last = repaired.lastIndexOf('`');
    const after = repaired.slice(last + 1);
    if (!after.includes('`') && !after.includes('\n')) repaired = repaired.slice(0, last) + after;
  }
  const open = repaired.lastIndexOf('[');
  if (open >= 0 && open > repaired.lastIndexOf(']')) repaired = repaired.slice(0, open);
  return repaired;
}

// A repaired tail that is one code fence and nothing else, opened by three
// backticks and a plain language name: its lines are the code as they stand
// (what the parser would make of it), so a step of the stream can draw it
// without parsing the block again. Anything else, null.
const LONE_FENCE = /^```([\w+#.-]*)\n([\s\S]*)\n```$/;
const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})/m;
export function loneFence(repaired: string): { language: string; code: string } | null {
  const match = LONE_FENCE.exec(repaired);
  if (!match || FENCE_LINE.test(match[2])) return null;
  return { language: match[1], code: match[2] };
}
