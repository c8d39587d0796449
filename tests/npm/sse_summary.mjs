// Reads a recorded answer stream with a provider's official client library
// and prints what the client makes of it, as one JSON line:
//   {"signature","text","thinking","tool_calls":[{"arguments","id","name"}],
//    "usage":{"input","output"}}
// Usage: node sse_summary.mjs openai|anthropic <fixture file>
// The body is handed to the client one byte per chunk.
import { readFileSync } from 'node:fs';
import { Stream as OpenAiStream } from 'openai/streaming';
import { ChatCompletionStream } from 'openai/lib/ChatCompletionStream';
import { Stream as AnthropicStream } from '@anthropic-ai/sdk/streaming';
import { MessageStream } from '@anthropic-ai/sdk/lib/MessageStream';

const [protocol, file] = process.argv.slice(2);
const bytes = readFileSync(file);

function byteResponse() {
  let i = 0;
  const body = new ReadableStream({
    pull(controller) {
      if (i >= bytes.length) controller.close();
      else controller.enqueue(bytes.subarray(i, ++i));
    },
  });
  return new Response(body, { headers: { 'content-type': 'text/event-stream' } });
}

// The clients' own line-delimited form of parsed items, for their
// accumulating helpers.
function jsonLines(items) {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const item of items) controller.enqueue(encoder.encode(JSON.stringify(item) + '\n'));
      controller.close();
    },
  });
}

async function collect(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

async function openai() {
  const chunks = await collect(OpenAiStream.fromSSEResponse(byteResponse(), new AbortController()));
  let thinking = '';
  let usage = null;
  for (const c of chunks) {
    const delta = c.choices?.[0]?.delta;
    if (typeof delta?.reasoning_content === 'string') thinking += delta.reasoning_content;
    if (c.usage) usage = { input: c.usage.prompt_tokens, output: c.usage.completion_tokens };
  }
  const done = await ChatCompletionStream.fromReadableStream(jsonLines(chunks)).finalChatCompletion();
  const message = done.choices[0].message;
  return {
    signature: '',
    text: message.content ?? '',
    thinking,
    tool_calls: (message.tool_calls ?? []).map((t) => ({
      arguments: JSON.parse(t.function.arguments || '{}'),
      id: t.id,
      name: t.function.name,
    })),
    usage,
  };
}

async function anthropic() {
  const events = await collect(AnthropicStream.fromSSEResponse(byteResponse(), new AbortController()));
  const message = await MessageStream.fromReadableStream(jsonLines(events)).finalMessage();
  const out = { signature: '', text: '', thinking: '', tool_calls: [], usage: null };
  for (const block of message.content) {
    if (block.type === 'text') out.text += block.text;
    if (block.type === 'thinking') {
      out.thinking += block.thinking;
      out.signature += block.signature;
    }
    if (block.type === 'tool_use') out.tool_calls.push({ arguments: block.input, id: block.id, name: block.name });
  }
  out.usage = { input: message.usage.input_tokens, output: message.usage.output_tokens };
  return out;
}

const summary = protocol === 'openai' ? await openai() : await anthropic();
process.stdout.write(JSON.stringify(summary) + '\n');
