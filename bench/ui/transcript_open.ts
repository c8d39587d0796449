// What opening a conversation costs per message, with 100 messages and with
// 10,000: the virtual list renders only the rows near the view, so the cost
// per message should fall, not grow, with the length of the history.
// Run from ui/: npm run bench:transcript
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!doctype html><html><body></body></html>', { pretendToBeVisual: true, url: 'http://localhost/' });
const scope = globalThis as unknown as Record<string, unknown>;
for (const key of ['window', 'document', 'navigator', 'HTMLElement', 'Node', 'Event', 'KeyboardEvent', 'MutationObserver', 'getComputedStyle']) {
  scope[key] = (dom.window as unknown as Record<string, unknown>)[key];
}
scope.requestAnimationFrame = dom.window.requestAnimationFrame.bind(dom.window);
scope.cancelAnimationFrame = dom.window.cancelAnimationFrame.bind(dom.window);
scope.IS_REACT_ACT_ENVIRONMENT = true;

const ROUNDS = 7;

async function main() {
  const React = await import('react');
  const { act } = React;
  const { createRoot } = await import('react-dom/client');
  const { ChatTranscript } = await import('../../ui/src/transcript/ChatTranscript');
  type Message = Parameters<typeof ChatTranscript>[0]['messages'][number];

  const transcript = (size: number): Message[] =>
    Array.from({ length: size }, (_, i) => ({
      id: `m${i}`,
      sessionId: 'bench',
      role: i % 2 ? 'assistant' : 'user',
      content: [{ type: 'text', text: `Message ${i}: some **markdown** with \`code\` and a [link](https://example.org/${i}).` }],
      createdAt: i * 1000,
    }));

  // Milliseconds to open, the best of a few rounds.
  async function open(size: number): Promise<number> {
    const messages = transcript(size);
    let best = Infinity;
    for (let round = 0; round < ROUNDS; round++) {
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = createRoot(host);
      const start = process.hrtime.bigint();
      await act(async () => {
        root.render(React.createElement(ChatTranscript, { messages }));
      });
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
      await act(async () => root.unmount());
      host.remove();
    }
    return best;
  }

  await open(100);
  const small = await open(100);
  const large = await open(10_000);
  const perSmall = small / 100;
  const perLarge = large / 10_000;
  console.log(`open 100 messages:    ${small.toFixed(2)} ms (${(perSmall * 1000).toFixed(1)} µs per message)`);
  console.log(`open 10,000 messages: ${large.toFixed(2)} ms (${(perLarge * 1000).toFixed(1)} µs per message)`);
  console.log(`ratio per message (10,000 / 100): ${(perLarge / perSmall).toFixed(3)}`);
}

await main();
