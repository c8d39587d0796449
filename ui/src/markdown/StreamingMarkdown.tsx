// Text that is still arriving: revealed by the typewriter, and split so that
// blocks already finished are neither scanned nor parsed again on every step;
// a code fence still being written is drawn from its lines, unparsed.
import { useMemo, useRef } from 'react';

import { CodeBlock, MarkdownBlock, MarkdownContent } from './MarkdownContent';
import { loneFence, repairMarkdownTail, type ResumableSplit, splitGrowingMarkdown } from './markdownBlocks';
import { useTypewriter } from './useTypewriter';

export function StreamingMarkdownBlocks({ content, isStreaming }: { content: string; isStreaming: boolean }) {
  const last = useRef<ResumableSplit | null>(null);
  const { completed, tail } = useMemo(() => (last.current = splitGrowingMarkdown(content, last.current)), [content]);
  const repaired = useMemo(() => repairMarkdownTail(tail), [tail]);
  const fence = useMemo(() => (isStreaming ? loneFence(repaired) : null), [repaired, isStreaming]);
  return (
    <div className="markdown-content">
      {completed.map((block, index) => (
        <MarkdownBlock key={`${index}:${block.length}`} content={block} />
      ))}
      {fence ? (
        <CodeBlock language={fence.language} text={fence.code} isStreaming />
      ) : (
        repaired && <MarkdownBlock content={repaired} isStreaming={isStreaming} />
      )}
    </div>
  );
}

export interface StreamingMarkdownProps {
  content: string;
  isStreaming?: boolean;
}

export function StreamingMarkdown({ content, isStreaming = false }: StreamingMarkdownProps) {
  const revealed = useTypewriter(content, isStreaming);
  if (isStreaming || revealed.length < content.length) {
    return <StreamingMarkdownBlocks content={revealed} isStreaming />;
  }
  return <MarkdownContent content={content} />;
}
