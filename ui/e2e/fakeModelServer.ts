// A small OpenAI-compatible model endpoint on the loopback interface for the
// end-to-end runs: GET …/models lists the configured models, POST
// …/chat/completions answers with a fixed reply, streamed as server-sent
// events when the request asks for a stream. Every request is recorded.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface RecordedRequest {
  method: string;
  path: string;
  authorization: string | null;
  body: unknown;
}

export interface FakeModelServerOptions {
  models?: string[];
  reply?: string;
}

export interface FakeModelServer {
  // The address to configure as a connection's base URL, ending in /v1.
  baseUrl: string;
  requests: RecordedRequest[];
  // What the next completions answer with.
  setReply(text: string): void;
  close(): Promise<void>;
}

function readBody(request: IncomingMessage): Promise<string> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = [];
    request.on('data', (chunk: Buffer) => chunks.push(chunk));
    request.on('end', () => done(Buffer.concat(chunks).toString('utf8')));
    request.on('error', fail);
  });
}

function sendJson(response: ServerResponse, status: number, value: unknown): void {
  const text = JSON.stringify(value);
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

function streamReply(response: ServerResponse, model: string, reply: string): void {
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const created = Math.floor(Date.now() / 1000);
  const chunk = (delta: Record<string, unknown>, finish: string | null, usage?: unknown) =>
    `data: ${JSON.stringify({
      id: 'chatcmpl-fake',
      object: 'chat.completion.chunk',
      created,
      model,
      choices: [{ index: 0, delta, finish_reason: finish }],
      ...(usage ? { usage } : {}),
    })}\n\n`;
  response.write(chunk({ role: 'assistant', content: '' }, null));
  for (const word of reply.split(/(?<= )/)) response.write(chunk({ content: word }, null));
  response.write(chunk({}, 'stop', { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 }));
  response.end('data: [DONE]\n\n');
}

export async function startFakeModelServer(options: FakeModelServerOptions = {}): Promise<FakeModelServer> {
  const models = options.models ?? ['fake-model'];
  let reply = options.reply ?? 'Hello from the fake model.';
  const requests: RecordedRequest[] = [];

  const server: Server = createServer((request, response) => {
    void (async () => {
      const text = await readBody(request);
      let body: unknown = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      const path = (request.url ?? '/').split('?')[0];
      requests.push({ method: request.method ?? '', path, authorization: request.headers.authorization ?? null, body });

      if (request.method === 'GET' && path.endsWith('/models')) {
        sendJson(response, 200, {
          object: 'list',
          data: models.map((id) => ({ id, object: 'model', created: 0, owned_by: 'velk-e2e' })),
        });
        return;
      }
      if (request.method === 'POST' && path.endsWith('/chat/completions')) {
        const asked = (body ?? {}) as { model?: string; stream?: boolean };
        const model = asked.model || models[0];
        if (asked.stream) {
          streamReply(response, model, reply);
          return;
        }
        sendJson(response, 200, {
          id: 'chatcmpl-fake',
          object: 'chat.completion',
          created: Math.floor(Date.now() / 1000),
          model,
          choices: [{ index: 0, message: { role: 'assistant', content: reply }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 },
        });
        return;
      }
      sendJson(response, 404, { error: { message: `No route for ${request.method} ${path}` } });
    })().catch(() => {
      if (!response.headersSent) sendJson(response, 500, { error: { message: 'fake server failure' } });
    });
  });

  await new Promise<void>((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => done());
  });
  const { port } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    setReply(text: string) {
      reply = text;
    },
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}
