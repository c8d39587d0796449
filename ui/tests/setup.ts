import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

import { loadHighlighter } from '../src/markdown/loadHighlighter';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
});

// Code blocks highlight as soon as the highlighter chunk is in; the tests
// see the window after it has arrived.
await loadHighlighter();
