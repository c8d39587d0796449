// A "mermaid" code block drawn as a diagram. The library runs in its strict
// security level, and what it draws is sanitised again before it is put into
// the page: the source comes from a model.
import DOMPurify from 'dompurify';
import { memo, useEffect, useRef, useState } from 'react';

import { loadMermaid } from './loadMermaid';

export const STREAMING_DEBOUNCE_MS = 250;

let counter = 0;
let initialisedTheme: string | null = null;

function documentTheme(): 'dark' | 'light' {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

export function sanitizeSvg(svg: string): string {
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true, html: true },
    // Node labels are HTML inside foreignObject.
    ADD_TAGS: ['foreignObject'],
    HTML_INTEGRATION_POINTS: { foreignobject: true },
    // A diagram does not fetch pictures on its own: a model wrote it.
    FORBID_TAGS: ['script', 'img', 'image'],
  });
}

function useDocumentTheme(): 'dark' | 'light' {
  const [theme, setTheme] = useState(documentTheme);
  useEffect(() => {
    if (typeof MutationObserver !== 'function') return;
    const observer = new MutationObserver(() => setTheme(documentTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => observer.disconnect();
  }, []);
  return theme;
}

export interface MermaidDiagramProps {
  code: string;
  isStreaming?: boolean;
}

export const MermaidDiagram = memo(function MermaidDiagram({ code, isStreaming = false }: MermaidDiagramProps) {
  const theme = useDocumentTheme();
  const [svg, setSvg] = useState('');
  const [error, setError] = useState('');
  const generation = useRef(0);

  useEffect(() => {
    const mine = ++generation.current;
    let cancelled = false;
    const timer = setTimeout(
      async () => {
        try {
          const mermaid = await loadMermaid();
          if (cancelled) return;
          if (initialisedTheme !== theme) {
            mermaid.initialize({
              startOnLoad: false,
              securityLevel: 'strict',
              theme: theme === 'dark' ? 'dark' : 'neutral',
              fontFamily: 'inherit',
            });
            initialisedTheme = theme;
          }
          await mermaid.parse(code);
          counter += 1;
          const rendered = await mermaid.render(`mermaid-diagram-${counter}`, code);
          if (cancelled || mine !== generation.current) return;
          setSvg(sanitizeSvg(rendered.svg));
          setError('');
        } catch (failure) {
          if (cancelled || mine !== generation.current) return;
          setError(failure instanceof Error ? failure.message : String(failure));
        }
      },
      isStreaming ? STREAMING_DEBOUNCE_MS : 0,
    );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [code, isStreaming, theme]);

  if (error && !isStreaming && !svg) {
    return (
      <div className="mermaid-diagram mermaid-diagram--error" role="group" aria-label="Mermaid diagram failed to render">
        <div className="mermaid-diagram__error-title">Mermaid diagram failed to render</div>
        <div className="mermaid-diagram__error-message">{error}</div>
        <pre className="mermaid-diagram__source">
          <code>{code}</code>
        </pre>
      </div>
    );
  }
  if (svg) {
    return <div className="mermaid-diagram" dangerouslySetInnerHTML={{ __html: svg }} />;
  }
  return (
    <pre className="mermaid-diagram__source">
      <code>{code}</code>
    </pre>
  );
});
