// The code highlighter with all its languages: a chunk of its own, fetched
// the first time a code block is shown.
import { createElement, type CSSProperties, type ReactNode } from 'react';
import { Prism as SyntaxHighlighter, type SyntaxHighlighterProps } from 'react-syntax-highlighter';
import { createStyleObject } from 'react-syntax-highlighter/dist/esm/create-element';
import { oneLight } from 'react-syntax-highlighter/dist/esm/styles/prism';

import { CODE_BLOCK_STYLE } from './codeBlockStyle';

declare module 'react-syntax-highlighter/dist/esm/create-element' {
  // The style the library gives a token of these classes, merged onto `base`.
  export function createStyleObject(classNames: string[], base: CSSProperties, stylesheet: object): CSSProperties;
}

type Stylesheet = Record<string, CSSProperties>;
interface TokenNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: { className?: string[]; style?: CSSProperties; [name: string]: unknown };
  children?: TokenNode[];
}
type Renderer = NonNullable<SyntaxHighlighterProps['renderer']>;

// What a token's class list becomes: the class names the style sheet does
// not style and the style it gives. The library's own renderer works both
// out again for every token, reading the whole style sheet each time, which
// was most of a block's render; here each list is worked out once.
interface TokenLook {
  className: string | undefined;
  style: CSSProperties;
}
const looks = new WeakMap<Stylesheet, { styled: Set<string>; byClasses: Map<string, TokenLook> }>();

function looksOf(stylesheet: Stylesheet) {
  let entry = looks.get(stylesheet);
  if (!entry) {
    const styled = new Set<string>();
    for (const selector of Object.keys(stylesheet)) for (const name of selector.split('.')) styled.add(name);
    entry = { styled, byClasses: new Map() };
    looks.set(stylesheet, entry);
  }
  return entry;
}

function lookOf(classNames: string[], stylesheet: Stylesheet): TokenLook {
  const { styled, byClasses } = looksOf(stylesheet);
  const key = classNames.join(' ');
  let look = byClasses.get(key);
  if (!look) {
    const kept = (classNames.includes('token') ? ['token'] : []).concat(classNames.filter((name) => !styled.has(name)));
    look = { className: kept.join(' ') || undefined, style: createStyleObject(classNames, {}, stylesheet) };
    byClasses.set(key, look);
  }
  return look;
}

// The same elements, class names and inline styles as the library's own
// renderer draws, without a line element of their own.
function tokenElement(node: TokenNode, stylesheet: Stylesheet, key: string): ReactNode {
  if (node.type === 'text') return node.value;
  if (!node.tagName) return undefined;
  const { className: classNames, style, ...rest } = node.properties ?? {};
  let props: Record<string, unknown>;
  if (classNames && !style) {
    const look = lookOf(classNames, stylesheet);
    props = { ...rest, className: look.className, style: look.style };
  } else {
    const kept = classNames && lookOf(classNames, stylesheet).className;
    props = { ...rest, className: kept, style: createStyleObject(classNames ?? [], { ...style }, stylesheet) };
  }
  const children = (node.children ?? []).map((child, i) => tokenElement(child, stylesheet, `${key}-${i}`));
  return createElement(node.tagName, { key, ...props }, children);
}

const renderTokens: Renderer = ({ rows, stylesheet }) =>
  (rows as TokenNode[]).map((row, i) => tokenElement(row, stylesheet as Stylesheet, `code-segment-${i}`));

export function HighlightedCode({ language, text }: { language: string; text: string }) {
  return (
    <SyntaxHighlighter
      language={language || 'text'}
      style={oneLight}
      PreTag="div"
      className="md-code-block"
      customStyle={CODE_BLOCK_STYLE}
      renderer={renderTokens}
      wrapLines={false}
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
      renderer={renderTokens}
      wrapLines={false}
      customStyle={{ margin: 0, padding: '12px 14px', fontSize: 12, lineHeight: 1.5, overflowX: 'auto' }}
      lineNumberStyle={{ minWidth: '2.5em', textAlign: 'right', userSelect: 'none', paddingRight: '1em', opacity: 0.5 }}
      codeTagProps={{ style: { fontFamily: 'var(--font-mono, monospace)', fontSize: 12, lineHeight: 1.5 } }}
    >
      {text}
    </SyntaxHighlighter>
  );
}
