// The highlighter chunk, loaded once; until it has arrived a code block shows
// its text unhighlighted in the same box.
import { useEffect, useState } from 'react';

type Highlighter = typeof import('./highlighter').HighlightedCode;

let loaded: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;

export function loadHighlighter(): Promise<Highlighter> {
  loading ??= import('./highlighter').then((module) => (loaded = module.HighlightedCode));
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

export function useHighlighter(): Highlighter | null {
  const [highlighter, setHighlighter] = useState<Highlighter | null>(() => loaded);
  useEffect(() => {
    if (highlighter) return;
    let live = true;
    loadHighlighter().then(
      (h) => live && setHighlighter(() => h),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [highlighter]);
  return highlighter;
}

type NumberedCode = typeof import('./highlighter').NumberedCode;
let numbered: NumberedCode | null = null;

// The same chunk's whole-file view, for the file preview.
export function useNumberedCode(): NumberedCode | null {
  const [view, setView] = useState<NumberedCode | null>(() => numbered);
  useEffect(() => {
    if (view) return;
    let live = true;
    import('./highlighter').then(
      (module) => {
        numbered = module.NumberedCode;
        if (live) setView(() => module.NumberedCode);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [view]);
  return view;
}
