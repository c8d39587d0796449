// Frame time of the real window while answers stream in from a loopback
// model endpoint at 50 deltas a second: idle, one shown session streaming,
// and twenty sessions streaming at once (one of them shown). The page
// records requestAnimationFrame intervals; prints p95, p99 and max of each,
// and each streaming figure against the idle one of the same window.
// Prints only; asserts nothing. VELK_BENCH_PLAIN=1 streams one paragraph
// that never ends a block instead of sections with lists and code.
//
//   cd ui && xvfb-run -a -s "-screen 0 1600x1000x24" npx vite-node ../bench/shell/stream_frames.ts
import { createServer, type Server } from 'node:http';

import { By, Key, until, type WebDriver } from 'selenium-webdriver';

import { closeApp, invokeFromPage, loopbackConnectionRequest, startHarness, uiReady } from '../../ui/e2e/harness';

const DELTA_MS = 20;
const SAMPLE_MS = 8000;

// A reply long enough to stream through every sample: paragraphs, a list
// and a code block, a few words a delta.
function replyPieces(): string[] {
  const paragraph = 'The streaming answer keeps growing with **bold words**, `inline code` and plain text. ';
  const block = [
    '## Section',
    '',
    paragraph.repeat(3),
    '',
    '- first point of the list',
    '- second point, a little longer than the first',
    '',
    '```ts',
    'export function add(a: number, b: number): number {',
    '  return a + b;',
    '}',
    '```',
    '',
  ].join('\n');
  if (process.env.VELK_BENCH_PLAIN) return 'plain words of a streamed answer '.repeat(2000).match(/\S+\s*/g) ?? [];
  return block.repeat(40).match(/\S+\s*/g) ?? [];
}

function startStreamingServer(): Promise<{ url: string; close(): void; streams: () => number }> {
  let open = 0;
  const frame = (delta: unknown, finish: string | null = null) =>
    `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', model: 'loopback-model', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const server: Server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.method === 'GET' && req.url?.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'loopback-model', object: 'model' }] }));
        return;
      }
      if (req.method !== 'POST') return void res.writeHead(404).end();
      const pieces = replyPieces();
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(frame({ role: 'assistant', content: '' }));
      open++;
      let index = 0;
      let ended = false;
      const end = () => {
        if (ended) return;
        ended = true;
        open--;
        clearInterval(timer);
      };
      const timer = setInterval(() => {
        if (index < pieces.length) return void res.write(frame({ content: pieces[index++] }));
        end();
        res.write(frame({}, 'stop'));
        res.end('data: [DONE]\n\n');
      }, DELTA_MS);
      res.on('close', end);
    });
  });
  return new Promise((done) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      done({
        url: `http://127.0.0.1:${port}/v1`,
        close: () => {
          server.closeAllConnections?.();
          server.close();
        },
        streams: () => open,
      });
    });
  });
}

interface Frames {
  p95: number;
  p99: number;
  max: number;
  count: number;
}

// Frame intervals over `ms`, recorded in the page.
async function frames(driver: WebDriver, ms: number): Promise<Frames> {
  const intervals = (await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const until = performance.now() + arguments[0];
     const out = [];
     let last = 0;
     const step = (now) => {
       if (last) out.push(now - last);
       last = now;
       if (now < until) requestAnimationFrame(step); else done(out);
     };
     requestAnimationFrame(step);`,
    ms,
  )) as number[];
  const sorted = [...intervals].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p95: at(0.95), p99: at(0.99), max: sorted[sorted.length - 1], count: sorted.length };
}

const show = (label: string, f: Frames, idle?: Frames) =>
  console.log(
    `${label.padEnd(34)} p95 ${f.p95.toFixed(1).padStart(6)} ms  p99 ${f.p99.toFixed(1).padStart(6)} ms  max ${f.max
      .toFixed(1)
      .padStart(6)} ms  (${f.count} frames)${idle ? `  p95 ratio to idle ${(f.p95 / idle.p95).toFixed(2)}x` : ''}`,
  );

async function main(): Promise<void> {
  const model = await startStreamingServer();
  const harness = await startHarness();
  const driver = await harness.startApp();
  try {
    await uiReady(driver);
    await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
    const connection = await invokeFromPage<{ id: string }>(driver, 'provider_connection_create', loopbackConnectionRequest(model.url));
    await driver.executeScript("window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
    await driver.wait(until.elementLocated(By.css('select[aria-label="Provider connection"]')), 10_000);
    const others: string[] = [];
    for (let i = 0; i < 19; i++) {
      const workspaceId = await invokeFromPage<string>(driver, 'workspace_create', { title: `Stream ${i}` });
      const binding = await invokeFromPage<{ session: { id: string } }>(driver, 'workspace_get_or_create_session', { workspaceId });
      others.push(binding.session.id);
    }
    const chunk = (await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1]; const t = performance.now();
       import('/assets/highlighter.js').then(() => done(performance.now() - t), (e) => done(String(e)));`,
    )) as number;
    console.log(`first load of the highlighter chunk: ${typeof chunk === 'number' ? chunk.toFixed(0) + ' ms' : chunk}`);
    await new Promise((done) => setTimeout(done, 2000));
    const idle = await frames(driver, 3000);

    const send = async (text: string) => {
      const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
      await field.sendKeys(text, Key.ENTER);
      await driver.wait(async () => model.streams() > 0, 15_000, 'the answer never started');
    };
    await send('stream one');
    await new Promise((done) => setTimeout(done, 1000));
    const one = await frames(driver, SAMPLE_MS);
    await driver.findElement(By.css('[aria-label="Stop current run"]')).click();
    await driver.wait(async () => model.streams() === 0, 15_000, 'the answer did not stop');
    await new Promise((done) => setTimeout(done, 1000));

    await send('stream with the others');
    for (const sessionId of others) {
      await invokeFromPage(driver, 'assistant_send_message', { sessionId, message: 'stream', connectionId: connection.id, images: [] });
    }
    await driver.wait(async () => model.streams() >= 20, 15_000, 'not all twenty answers started');
    await new Promise((done) => setTimeout(done, 1000));
    const twenty = await frames(driver, SAMPLE_MS);

    console.log(`frame intervals, ${1000 / DELTA_MS} deltas a second per stream`);
    show('idle window:', idle);
    show('one shown session streaming:', one, idle);
    show('twenty sessions streaming:', twenty, idle);
  } finally {
    await closeApp(driver);
    harness.stop();
    model.close();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
