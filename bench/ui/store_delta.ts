// What one streamed delta costs the assistant store, with a transcript of
// 100 messages and of 10,000: the cost should not grow with the transcript.
// Run from ui/: npm run bench
import { dispatchAssistantEvent } from '../../ui/src/stores/assistantEvents';
import { resetAssistantStore, useAssistantStore } from '../../ui/src/stores/assistantStore';
import type { AssistantMessage } from '../../ui/src/api/types';

const SESSION = 'bench';
const DELTAS = 20_000;
const ROUNDS = 5;

function transcript(size: number): AssistantMessage[] {
  return Array.from({ length: size }, (_, i) => ({
    id: `m${i}`,
    sessionId: SESSION,
    role: i % 2 ? 'assistant' : 'user',
    content: [{ type: 'text', text: `message ${i} `.repeat(8) }],
    createdAt: i,
  }));
}

// Nanoseconds per delta, the best of a few rounds.
function perDelta(size: number): number {
  let best = Infinity;
  for (let round = 0; round < ROUNDS; round++) {
    resetAssistantStore();
    const store = useAssistantStore.getState();
    store.loadSessionData(SESSION, { id: SESSION }, transcript(size), [], [], [], null, false, size);
    const start = process.hrtime.bigint();
    for (let i = 0; i < DELTAS; i++) {
      // A new streamed message every 200 pieces, as long answers come in.
      dispatchAssistantEvent({
        sessionId: SESSION,
        event: { type: 'assistant_delta', payload: { message_id: `live${Math.floor(i / 200)}`, text: 'tok ' } },
      });
    }
    const elapsed = Number(process.hrtime.bigint() - start) / DELTAS;
    best = Math.min(best, elapsed);
  }
  return best;
}

perDelta(100); // warm-up
const small = perDelta(100);
const large = perDelta(10_000);
console.log(`per delta with 100 messages:    ${(small / 1000).toFixed(2)} µs`);
console.log(`per delta with 10,000 messages: ${(large / 1000).toFixed(2)} µs`);
console.log(`ratio 10,000 / 100: ${(large / small).toFixed(2)}`);
