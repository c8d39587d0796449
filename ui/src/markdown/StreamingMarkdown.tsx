// Text that is still arriving: revealed by the typewriter, and split so that
// blocks already finished are neither scanned nor parsed again on every step;
// a code fence still being written is drawn from its lines, unparsed, and a
// step that only lengthens the last text of the tail writes that text node.
import { useLayoutEffect, useMemo, useRef } from 'react';

import { CodeBlock, MarkdownBlock, MarkdownContent } from './MarkdownContent';
import { loneFence, repairMarkdownTail, type ResumableSplit, splitGrowingMarkdown } from './markdownBlocks';
import { findTextNode, lengthenedText, recordLastText, type TailText } from './tailText';
import { type LiveText, useTypewriter } from './useTypewriter';

// The tail as last parsed and drawn, and its last text node on the page
// with the text the renderer gave it.
interface DrawnTail {
  parsed: TailText | null;
  blocks: number;
  node: Text | null;
  drawn: string;
}

export function StreamingMarkdownBlocks({ content, isStreaming }: { content: string; isStreaming: boolean }) {
  const last = useRef<ResumableSplit | null>(null);
  const { completed, tail } = useMemo(() => (last.current = splitGrowingMarkdown(content, last.current)), [content]);
  const repaired = useMemo(() => repairMarkdownTail(tail), [tail]);
  const fence = useMemo(() => (isStreaming ? loneFence(repaired) : null), [repaired, isStreaming]);
  const box = useRef<HTMLDivElement>(null);
  const drawn = useRef<DrawnTail>({ parsed: null, blocks: 0, node: null, drawn: '' });
  const record = useMemo(() => [recordLastText((text) => (drawn.current.parsed = text))], []);

  const state = drawn.current;
  let lengthened: string | null = null;
  if (!fence && repaired && state.node && state.parsed && completed.length === state.blocks)
    lengthened = lengthenedText(state.parsed, repaired);
  // The block is drawn again: its text node goes back to the text the
  // renderer gave it, which it compares the new tree with.
  if (lengthened === null && state.node && state.node.data !== state.drawn) state.node.data = state.drawn;
  const block = lengthened === null ? repaired : state.parsed!.source;

  useLayoutEffect(() => {
    const state = drawn.current;
    if (lengthened !== null) {
      state.node!.data = lengthened;
      return;
    }
    state.blocks = completed.length;
    state.node = !fence && state.parsed && state.parsed.source === block && box.current ? findTextNode(box.current, state.parsed) : null;
    state.drawn = state.node?.data ?? '';
  });

  return (
    <div className="markdown-content" ref={box}>
      {completed.map((block, index) => (
        <MarkdownBlock key={`${index}:${block.length}`} content={block} />
      ))}
      {fence ? (
        <CodeBlock language={fence.language} text={fence.code} isStreaming />
      ) : (
        block && <MarkdownBlock content={block} isStreaming={isStreaming} rehypePlugins={record} />
      )}
    </div>
  );
}

export interface StreamingMarkdownProps {
  content: string;
  isStreaming?: boolean;
  // Where the text goes on growing while it streams; `content` is what it
  // held when this was drawn.
  live?: LiveText;
}

export function StreamingMarkdown({ content, isStreaming = false, live }: StreamingMarkdownProps) {
  const revealed = useTypewriter(content, isStreaming, live);
  if (isStreaming || revealed.length < content.length) {
    return <StreamingMarkdownBlocks content={revealed} isStreaming />;
  }
  return <MarkdownContent content={content} />;
}
