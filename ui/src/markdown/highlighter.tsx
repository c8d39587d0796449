// The code highlighter with all its languages: a chunk of its own, fetched
// the first time a code block is shown.
import { Prism as SyntaxHighlighter } from 'react-syntax-highlighter';
import { oneLight } from 'react-syntax-highlighter/dist/esm/styles/prism';

import { CODE_BLOCK_STYLE } from './codeBlockStyle';

export function HighlightedCode({ language, text }: { language: string; text: string }) {
  return (
    <SyntaxHighlighter
      language={language || 'text'}
      style={oneLight}
      PreTag="div"
      className="md-code-block"
      customStyle={CODE_BLOCK_STYLE}
    >
      {text}
    </SyntaxHighlighter>
  );
}

// A whole file: line numbers in a column of their own, long lines scroll
// sideways rather than wrap.
export function NumberedCode({ language, text }: { language: string; text: string }) {
  return (
    <SyntaxHighlighter
      language={language || 'text'}
      style={oneLight}
      PreTag="div"
      className="code-view"
      showLineNumbers
      wrapLongLines={false}
      customStyle={{ margin: 0, padding: '12px 14px', fontSize: 12, lineHeight: 1.5, overflowX: 'auto' }}
      lineNumberStyle={{ minWidth: '2.5em', textAlign: 'right', userSelect: 'none', paddingRight: '1em', opacity: 0.5 }}
      codeTagProps={{ style: { fontFamily: 'var(--font-mono, monospace)', fontSize: 12, lineHeight: 1.5 } }}
    >
      {text}
    </SyntaxHighlighter>
  );
}
