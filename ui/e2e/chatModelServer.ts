// A loopback stand-in for an OpenAI-compatible model endpoint, for the real
// window's tests. Its answer depends on the last user message: most answers
// stream in slowly enough to be watched, one never ends until the client
// goes away, some call tools that wait for the user. It records what it was
// asked and which other files were fetched.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';

export interface RecordedRequest {
  path: string;
  lastUserText: string;
  // What the last tool answered, when the request carries a tool result.
  toolText?: string;
}

export interface FakeModelServer {
  url: string;
  requests: RecordedRequest[];
  // Paths other than the model's own that were fetched (images and the like).
  fetched: string[];
  // Streams that ended because the client hung up.
  abandoned: number;
  // Lets a gated answer send its last piece (see replyFor).
  release(gate: string): void;
  close(): Promise<void>;
}

// The reply for a prompt: the text pieces and the pause between them. A
// gated reply holds its last piece until the test releases the gate, so that
// a test can act while the answer is surely still running.
export function replyFor(prompt: string, base: string): { pieces: string[]; delayMs: number; hold?: boolean; gate?: string } {
  const words = (text: string) => text.match(/\S+\s*/g) ?? [];
  if (prompt.includes('wait forever')) return { pieces: words('I will think about this for a very long time '), delayMs: 120, hold: true };
  if (prompt.includes('slowly')) {
    return { pieces: words(`Here is a long answer, one word at a time. ${'More words keep arriving here. '.repeat(6)}That is all.`), delayMs: 110, gate: 'slowly' };
  }
  if (prompt.includes('markdown')) {
    const text = [
      '## A short tour',
      '',
      'Some **bold**, some *italic*, ~~struck~~ and `inline code`. <b>raw html</b> stays text.',
      '',
      '| Tool | Purpose |',
      '|---|---|',
      '| fs_read | reads files |',
      '| bash_exec | runs commands |',
      '',
      '```ts',
      'export function greet(name: string): string {',
      '  return `Hello, ${name}!`;',
      '}',
      '```',
      '',
      '```mermaid',
      'graph LR',
      '  A[Prompt] --> B{Model}',
      '  B --> C[Answer]',
      '```',
      '',
      `![tracking pixel](${base}/pixel.png)`,
      '',
      '- [x] tables',
      '- [ ] more',
      '',
    ].join('\n');
    return { pieces: text.match(/[\s\S]{1,24}/g) ?? [], delayMs: 15 };
  }
  if (prompt.includes('wide table')) {
    const columns = ['Workspace', 'Schedule', 'Last run', 'Duration', 'Tools used', 'Tokens in', 'Tokens out', 'Outcome'];
    const row = (i: number) =>
      `| nightly-report-${i} | every day at 02:00 UTC | 2026-12-1${i} 02:00:03 | 4 min 12 s | fs_read, bash_exec, web_fetch | 18,204 | 2,991 | published_to_the_shared_folder_without_errors |`;
    const text = [
      'Here is the table:',
      '',
      `| ${columns.join(' | ')} |`,
      `|${columns.map(() => '---').join('|')}|`,
      ...[1, 2, 3, 4].map(row),
      '',
      'That is every run.',
    ].join('\n');
    return { pieces: text.match(/[\s\S]{1,40}/g) ?? [], delayMs: 10 };
  }
  if (prompt.includes('report-blocker')) return { pieces: ['BLOCKED: the data folder is missing.'], delayMs: 10 };
  if (prompt.includes('second')) return { pieces: words('Answer to the second message: it waited its turn.'), delayMs: 60 };
  return { pieces: words('Hello! I am the loopback model. Nice to meet you, and thanks for saying hello.'), delayMs: 200 };
}

// Prompts that answer with tool calls, one round after the other, before a
// last answer that repeats what the final tool said. The shell lines fall
// outside a new agent's command policy, the folder outside its grants.
export const SHELL_LINE = 'mkdir -p made && touch made/by-agent.txt';
export const DENIED_LINE = 'cp made/by-agent.txt made/copy.txt';
type ToolStep = { name: string; args: Record<string, unknown> };

// `offered` are the tool names the request offers: "mcp-call <part>" calls
// the offered MCP tool whose name holds <part>, without arguments, and
// "mcp-call <part> <text>" with the argument `message` set to <text>.
export function scriptFor(prompt: string, offered: string[] = []): ToolStep[] | null {
  const mcp = /^mcp-call (\S+)(?: (.+))?/.exec(prompt);
  if (mcp) {
    const name = offered.find((n) => n.startsWith('mcp__') && n.includes(mcp[1]));
    return name ? [{ name, args: mcp[2] ? { message: mcp[2] } : {} }] : [];
  }
  if (prompt.startsWith('shell-run')) return [{ name: 'bash_exec', args: { command: SHELL_LINE } }];
  if (prompt.startsWith('shell-deny')) return [{ name: 'bash_exec', args: { command: DENIED_LINE } }];
  const grant = /^grant-folder (\S+)/.exec(prompt);
  if (grant) {
    const folder = grant[1];
    return [
      { name: 'fs_request_grant', args: { path: folder, access: 'read_write', reason: 'To save the report next to the data.' } },
      { name: 'fs_write', args: { path: `${folder}/data/inside.txt`, content: 'written inside the grant' } },
      { name: 'fs_write', args: { path: `${folder}/other/outside.txt`, content: 'written outside the grant' } },
    ];
  }
  const colours = [{ label: 'Red' }, { label: 'Green', description: 'The colour of the hills' }, { label: 'Blue' }];
  if (prompt.startsWith('ask-options'))
    return [{ name: 'ask_user', args: { question: 'Which colour should the report use?', options: colours, context: 'The cover page\nand the charts.' } }];
  if (prompt.startsWith('ask-several'))
    return [{ name: 'ask_user', args: { question: 'Which colours may the charts use?', options: colours, multiSelect: true } }];
  // A manager handing a task to a helper whose answer reports a blocker.
  const delegate = /^delegate-blocked (\S+)/.exec(prompt);
  if (delegate)
    return [{ name: 'workspace_assignTask', args: { workspaceAgentId: delegate[1], title: 'Draft the report', instructions: 'report-blocker: write the summary.' } }];
  if (prompt.startsWith('ask-free') || prompt.startsWith('ask-forever'))
    return [{ name: 'ask_user', args: { question: 'What title should the report have?' } }];
  return null;
}

// The store keeps tool calls by id: every call gets a new one.
let toolCallCount = 0;

function toolRoundsSinceUser(body: unknown): number {
  const messages = (body as { messages?: { role: string; tool_calls?: unknown[] }[] })?.messages ?? [];
  let rounds = 0;
  for (let i = messages.length - 1; i >= 0 && messages[i].role !== 'user'; i--) {
    if (messages[i].role === 'assistant' && (messages[i].tool_calls?.length ?? 0) > 0) rounds += 1;
  }
  return rounds;
}

function lastToolText(body: unknown): string {
  const messages = (body as { messages?: { role: string; content: unknown }[] })?.messages ?? [];
  const last = [...messages].reverse().find((m) => m.role === 'tool');
  if (!last) return '';
  const content = last.content;
  const text = typeof content === 'string' ? content : Array.isArray(content) ? content.map((p: { text?: string }) => p.text ?? '').join('') : JSON.stringify(content);
  // The tool's own value, without the envelope of times around it.
  try {
    const parsed = JSON.parse(text) as { payload?: unknown; error?: unknown };
    if (parsed && typeof parsed === 'object' && ('payload' in parsed || 'error' in parsed)) {
      return JSON.stringify(parsed.payload ?? parsed.error);
    }
  } catch {
    // plain text
  }
  return text;
}

function lastRole(body: unknown): string {
  const messages = (body as { messages?: { role: string }[] })?.messages ?? [];
  return messages[messages.length - 1]?.role ?? '';
}

function lastUserText(body: unknown): string {
  const messages = (body as { messages?: { role: string; content: unknown }[] })?.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== 'user') continue;
    const content = messages[i].content;
    if (typeof content === 'string') return content;
    if (Array.isArray(content)) {
      return content.map((p: { type?: string; text?: string }) => (p.type === 'text' ? (p.text ?? '') : '')).join('');
    }
  }
  return '';
}

const frame = (chunk: unknown) => `data: ${JSON.stringify(chunk)}\n\n`;
const delta = (d: unknown, finish: string | null = null) => ({
  id: 'chatcmpl-1',
  object: 'chat.completion.chunk',
  model: 'loopback-model',
  choices: [{ index: 0, delta: d, finish_reason: finish }],
});

// A 1 by 1 transparent PNG.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
  'base64',
);

export function startFakeModelServer(): Promise<FakeModelServer> {
  const released = new Set<string>();
  const state: FakeModelServer = {
    url: '',
    requests: [],
    fetched: [],
    abandoned: 0,
    release: (gate) => void released.add(gate),
    close: async () => {},
  };
  const server: Server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = req.url ?? '/';
    let raw = '';
    req.on('data', (piece) => (raw += piece));
    req.on('end', () => {
      if (req.method === 'GET' && path.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'loopback-model', object: 'model' }] }));
        return;
      }
      if (req.method !== 'POST' || !path.endsWith('/chat/completions')) {
        state.fetched.push(path);
        if (path.endsWith('.png')) {
          res.writeHead(200, { 'Content-Type': 'image/png' });
          res.end(PIXEL);
        } else {
          res.writeHead(404).end();
        }
        return;
      }
      let body: unknown = null;
      try {
        body = JSON.parse(raw);
      } catch {
        res.writeHead(400).end('bad json');
        return;
      }
      const prompt = lastUserText(body);
      state.requests.push({ path, lastUserText: prompt, toolText: lastRole(body) === 'tool' ? lastToolText(body) : undefined });
      const offered = ((body as { tools?: { function?: { name?: string } }[] })?.tools ?? []).map((t) => t.function?.name ?? '');
      const script = scriptFor(prompt, offered);
      if (script) {
        const round = toolRoundsSinceUser(body);
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(frame(delta({ role: 'assistant', content: '' })));
        if (round < script.length) {
          const step = script[round];
          res.write(
            frame(
              delta({
                tool_calls: [
                  { index: 0, id: `call_script_${++toolCallCount}`, type: 'function', function: { name: step.name, arguments: JSON.stringify(step.args) } },
                ],
              }),
            ),
          );
          res.write(frame(delta({}, 'tool_calls')));
        } else {
          res.write(frame(delta({ content: `Tool said: ${lastToolText(body).slice(0, 800)}` })));
          res.write(frame(delta({}, 'stop')));
        }
        res.end('data: [DONE]\n\n');
        return;
      }
      // Asked to look at the files: one tool call first, then an answer.
      if (prompt.includes('list the files') && lastRole(body) !== 'tool') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(frame(delta({ role: 'assistant', content: '' })));
        res.write(
          frame(
            delta({
              tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'fs_list', arguments: JSON.stringify({ path: '.' }) } }],
            }),
          ),
        );
        res.write(frame(delta({}, 'tool_calls')));
        res.end('data: [DONE]\n\n');
        return;
      }
      if (lastRole(body) === 'tool') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        res.write(frame(delta({ role: 'assistant', content: '' })));
        res.write(frame(delta({ content: 'Those are the files of this workspace.' })));
        res.write(frame(delta({}, 'stop')));
        res.end('data: [DONE]\n\n');
        return;
      }
      const { pieces, delayMs, hold, gate } = replyFor(prompt, state.url.replace(/\/v1$/, ''));
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.write(frame(delta({ role: 'assistant', content: '' })));
      let index = 0;
      let ended = false;
      res.on('close', () => {
        if (!ended) state.abandoned += 1;
        ended = true;
        clearInterval(timer);
      });
      const timer = setInterval(() => {
        if (ended) return;
        if (gate && index === pieces.length - 1 && !released.has(gate)) return;
        if (index < pieces.length) {
          res.write(frame(delta({ content: pieces[index++] })));
          return;
        }
        if (hold) return;
        ended = true;
        clearInterval(timer);
        res.write(frame(delta({}, 'stop')));
        res.write(
          frame({ id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 10, completion_tokens: pieces.length, total_tokens: 10 + pieces.length } }),
        );
        res.end('data: [DONE]\n\n');
      }, delayMs);
    });
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      state.url = `http://127.0.0.1:${port}/v1`;
      state.close = () =>
        new Promise((closed) => {
          server.closeAllConnections?.();
          server.close(() => closed());
        });
      done(state);
    });
  });
}
