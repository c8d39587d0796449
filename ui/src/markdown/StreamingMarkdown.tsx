// Text that is still arriving: revealed by the typewriter, and split so that
// blocks already finished are not parsed again on every step.
import { useMemo } from 'react';

import { MarkdownBlock, MarkdownContent } from './MarkdownContent';
import { repairMarkdownTail, splitMarkdownBlocks } from './markdownBlocks';
import { useTypewriter } from './useTypewriter';

export function StreamingMarkdownBlocks({ content, isStreaming }: { content: string; isStreaming: boolean }) {
  const { completed, tail } = useMemo(() => splitMarkdownBlocks(content), [content]);
  const repaired = useMemo(() => repairMarkdownTail(tail), [tail]);
  return (
    <div className="markdown-content">
      {completed.map((block, index) => (
        <MarkdownBlock key={`${index}:${block.length}`} content={block} />
      ))}
      {repaired && <MarkdownBlock content={repaired} isStreaming={isStreaming} />}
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
