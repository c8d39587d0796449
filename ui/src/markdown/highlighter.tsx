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
