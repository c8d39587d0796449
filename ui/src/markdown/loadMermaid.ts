// The diagram library, loaded the first time a diagram is drawn. Its code
// travels inside the document as text and is evaluated only then, so that
// start-up does not pay for it.
import type { Mermaid } from 'mermaid';

let loading: Promise<Mermaid> | null = null;

export function loadMermaid(): Promise<Mermaid> {
  loading ??= import('mermaid/dist/mermaid.min.js?raw').then(({ default: source }) => {
    const scope = globalThis as unknown as { mermaid?: Mermaid };
    // A classic script runs at once, in the window's global scope, which is
    // where the bundle puts the library.
    const script = document.createElement('script');
    script.textContent = source;
    document.head.appendChild(script);
    script.remove();
    if (!scope.mermaid) throw new Error('The diagram library did not load.');
    return scope.mermaid;
  });
  loading.catch(() => {
    loading = null;
  });
  return loading;
}
