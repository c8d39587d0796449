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
