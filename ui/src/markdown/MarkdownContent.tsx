// The one markdown renderer of the UI, for model-written and file text.
// Nothing in it runs script: raw HTML stays text, addresses pass the
// renderer's own filter, and images on the web are fetched only when the
// user asks for them, so that a reply cannot make the window call a server.
import {
  Children,
  isValidElement,
  memo,
  type ReactElement,
  type ReactNode,
  useMemo,
  useState,
} from 'react';
import Markdown, { type Components, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { ImageIcon } from '../components/icons';
import { CODE_BLOCK_STYLE } from './codeBlockStyle';
import { useHighlighter } from './loadHighlighter';
import { MermaidDiagram } from './MermaidDiagram';
import './markdown.css';

// The GFM extensions are built once, not for every block rendered: the
// renderer makes a fresh processor per render, and building their syntax
// and tree tables cost more than parsing a streamed tail. The plugin hands
// the processor the same extension objects remark-gfm would build.
type ExtensionLists = Record<string, unknown[]>;
const GFM_EXTENSIONS: ExtensionLists = {};
(remarkGfm as (this: { data(): object }) => void).call({ data: () => GFM_EXTENSIONS });
function builtGfm(this: { data(): object }) {
  const data = this.data() as ExtensionLists;
  for (const [list, extensions] of Object.entries(GFM_EXTENSIONS)) (data[list] ??= []).push(...extensions);
}
type PluggableList = NonNullable<Options['rehypePlugins']>;
const REMARK_PLUGINS = [builtGfm];
const COMMONMARK_ONLY: typeof REMARK_PLUGINS = [];

// Whether a GFM construct could start in the text: a table needs a pipe,
// strikethrough a tilde, footnotes and task list items a bracket, and the
// literal autolinks an at sign, a scheme's colon or "www.". Text without any
// parses to the same tree without the extensions, at half the cost, which
// is most of what a streamed block's step costs.
const GFM_MARKS = /[|~[@:]|www\./i;
export function mayHoldGfm(text: string): boolean {
  return GFM_MARKS.test(text);
}

export { CODE_BLOCK_STYLE };

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (isValidElement(node)) return textOf((node.props as { children?: ReactNode }).children);
  return '';
}

// A block still being written is shown plain: highlighting it again on every
// step costs a frame, and it is highlighted once it is finished.
export function CodeBlock({ language, text, isStreaming }: { language: string; text: string; isStreaming: boolean }) {
  const Highlighted = useHighlighter();
  if (language === 'mermaid') return <MermaidDiagram code={text} isStreaming={isStreaming} />;
  if (Highlighted && !isStreaming) return <Highlighted language={language} text={text} />;
  return (
    <div className="md-code-block" style={{ ...CODE_BLOCK_STYLE, whiteSpace: 'pre', overflowX: 'auto' }}>
      <code className={`language-${language || 'text'}`}>{text}</code>
    </div>
  );
}

// http, https, and addresses that take the page's scheme ("//host/...").
export function isWebAddress(src: string): boolean {
  return /^(https?:|\/\/)/i.test(src.trim());
}

// An image from the web waits behind a placeholder until it is clicked.
function MarkdownImage({ src, alt, title }: { src?: string; alt?: string; title?: string }) {
  const [load, setLoad] = useState(false);
  if (!src) return alt ? <span className="md-image-missing">{alt}</span> : null;
  if (isWebAddress(src) && !load) {
    let host = src;
    try {
      host = new URL(src, 'https://placeholder.invalid/').host;
    } catch {
      // shown as written
    }
    return (
      <button
        type="button"
        className="md-image-placeholder"
        title={`Load image from ${host}`}
        onClick={(event) => {
          event.stopPropagation();
          setLoad(true);
        }}
      >
        <ImageIcon size={14} /> {alt || 'Image'} <span className="md-image-placeholder__host">· click to load from {host}</span>
      </button>
    );
  }
  return <img className="md-image" src={src} alt={alt ?? ''} title={title} />;
}

function components(isStreaming: boolean): Components {
  return {
    a: ({ href, children, title }) => (
      <a className="md-link" href={href} title={title} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    ),
    img: ({ src, alt, title }) => <MarkdownImage src={typeof src === 'string' ? src : undefined} alt={alt} title={title} />,
    table: ({ children }) => (
      <div className="md-table-scroll">
        <table className="md-table">{children}</table>
      </div>
    ),
    thead: ({ children }) => <thead className="md-thead">{children}</thead>,
    tbody: ({ children }) => <tbody className="md-tbody">{children}</tbody>,
    tr: ({ children }) => <tr className="md-tr">{children}</tr>,
    th: ({ children, style }) => <th className="md-th" style={style}>{children}</th>,
    td: ({ children, style }) => <td className="md-td" style={style}>{children}</td>,
    p: ({ children }) => <p className="md-p">{children}</p>,
    h1: ({ children }) => <h1 className="md-h md-h1">{children}</h1>,
    h2: ({ children }) => <h2 className="md-h md-h2">{children}</h2>,
    h3: ({ children }) => <h3 className="md-h md-h3">{children}</h3>,
    h4: ({ children }) => <h4 className="md-h md-h4">{children}</h4>,
    h5: ({ children }) => <h5 className="md-h md-h5">{children}</h5>,
    h6: ({ children }) => <h6 className="md-h md-h6">{children}</h6>,
    ul: ({ children, className }) => <ul className={`md-ul ${className ?? ''}`.trim()}>{children}</ul>,
    ol: ({ children, start }) => <ol className="md-ol" start={start}>{children}</ol>,
    li: ({ children, className }) => <li className={`md-li ${className ?? ''}`.trim()}>{children}</li>,
    blockquote: ({ children }) => <blockquote className="md-blockquote">{children}</blockquote>,
    strong: ({ children }) => <strong className="md-strong">{children}</strong>,
    em: ({ children }) => <em className="md-em">{children}</em>,
    del: ({ children }) => <del className="md-del">{children}</del>,
    hr: () => <hr className="md-hr" />,
    code: ({ children }) => <code className="md-inline-code">{children}</code>,
    pre: ({ children }) => {
      const child = Children.toArray(children)[0] as ReactElement<{ className?: string; children?: ReactNode }> | undefined;
      const className = (isValidElement(child) && child.props.className) || '';
      const language = /(?:^|\s)language-(\S+)/.exec(className)?.[1] ?? '';
      const text = textOf(isValidElement(child) ? child.props.children : children).replace(/\n$/, '');
      return <CodeBlock language={language} text={text} isStreaming={isStreaming} />;
    },
  };
}

export interface MarkdownBlockProps {
  content: string;
  isStreaming?: boolean;
  // Steps run on the HTML tree before it is drawn; a stable list.
  rehypePlugins?: PluggableList;
}

export const MarkdownBlock = memo(function MarkdownBlock({ content, isStreaming = false, rehypePlugins }: MarkdownBlockProps) {
  const mapping = useMemo(() => components(isStreaming), [isStreaming]);
  return (
    <Markdown
      remarkPlugins={mayHoldGfm(content) ? REMARK_PLUGINS : COMMONMARK_ONLY}
      rehypePlugins={rehypePlugins}
      components={mapping}
    >
      {content}
    </Markdown>
  );
});

export function MarkdownContent({ content, isStreaming = false }: Omit<MarkdownBlockProps, 'rehypePlugins'>) {
  return (
    <div className="markdown-content">
      <MarkdownBlock content={content} isStreaming={isStreaming} />
    </div>
  );
}
