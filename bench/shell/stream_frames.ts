// Frame time of the real window while answers stream in from a loopback
// model endpoint at 50 deltas a second: idle, one shown session streaming,
// and twenty sessions streaming at once (one of them shown). The page
// records requestAnimationFrame intervals; prints p95, p99 and max of each,
// and each streaming figure against the idle one of the same window.
// Beside each figure, where the page's time went, from the engine itself:
// the CPU of the web process's main thread and of all its threads (its
// painting and compositing run on threads of their own), the script time
// of animation-frame and size-observer callbacks with the renders they
// cause, and the layout reads (getBoundingClientRect, scrollHeight,
// clientHeight, offsetHeight) with the layouts they force.
// Prints only; asserts nothing. VELK_BENCH_PLAIN=1 streams one paragraph
// that never ends a block instead of sections with lists and code.
//
//   cd ui && xvfb-run -a -s "-screen 0 1600x1000x24" npx vite-node ../bench/shell/stream_frames.ts
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { createServer, type Server } from 'node:http';

import { By, Key, until, type WebDriver } from 'selenium-webdriver';

import { APP, closeApp, invokeFromPage, loopbackConnectionRequest, startHarness, uiReady } from '../../ui/e2e/harness';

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

// CPU ticks (1/100 s) of one of this run's processes (the web process, the
// app), its main thread and each kind of thread, found among this
// process's descendants.
interface ProcessCpu {
  main: number;
  all: number;
  threads: Map<string, number>;
}

// The name the kernel gives a process: its file name, cut to 15 bytes.
const taskName = (path: string) => basename(path).slice(0, 15);

function processCpu(name: string): ProcessCpu | null {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,comm='])
    .toString()
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/));
  const children = new Map<string, string[]>();
  for (const [pid, ppid] of rows) children.set(ppid, [...(children.get(ppid) ?? []), pid]);
  const mine = new Set<string>();
  const walk = (pid: string) => {
    for (const child of children.get(pid) ?? []) {
      mine.add(child);
      walk(child);
    }
  };
  walk(String(process.pid));
  const found = rows.find(([pid, , comm]) => mine.has(pid) && comm === name)?.[0];
  if (!found) return null;
  const ticks = (path: string) => {
    const fields = readFileSync(path, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const threads = new Map<string, number>();
  try {
    for (const task of readdirSync(`/proc/${found}/task`)) {
      // Numbered workers (llvmpipe-0, llvmpipe-1, ...) count as one kind.
      const kind = readFileSync(`/proc/${found}/task/${task}/comm`, 'utf8').trim().replace(/-\d+$/, '');
      threads.set(kind, (threads.get(kind) ?? 0) + ticks(`/proc/${found}/task/${task}/stat`));
    }
    return { main: ticks(`/proc/${found}/task/${found}/stat`), all: ticks(`/proc/${found}/stat`), threads };
  } catch {
    return null;
  }
}

// Wraps, once, the page's frame and size-observer callbacks and its layout
// reads to add up their time; each call starts the counts again. A
// callback's time runs until the microtasks it queued (React's render)
// have run.
const PAGE_PROBE = `
  if (!window.__frameProbe) {
    const probe = (window.__frameProbe = {});
    const timed = (fn, key, untilMicrotasks) => function (...args) {
      const start = performance.now();
      const add = () => {
        const took = performance.now() - start;
        probe[key] = (probe[key] ?? 0) + took;
        probe[key + 'Count'] = (probe[key + 'Count'] ?? 0) + 1;
        probe[key + 'Max'] = Math.max(probe[key + 'Max'] ?? 0, took);
      };
      try {
        return fn.apply(this, args);
      } finally {
        if (untilMicrotasks) queueMicrotask(add);
        else add();
      }
    };
    Element.prototype.getBoundingClientRect = timed(Element.prototype.getBoundingClientRect, 'reads');
    for (const [proto, name] of [[Element.prototype, 'scrollHeight'], [Element.prototype, 'clientHeight'], [HTMLElement.prototype, 'offsetHeight']]) {
      const property = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, { ...property, get: timed(property.get, 'reads') });
    }
    const frame = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => frame(timed(callback, 'frames', true));
    const Observer = window.ResizeObserver;
    window.ResizeObserver = class extends Observer {
      constructor(callback) {
        super(timed(callback, 'observers', true));
      }
    };
  }
  for (const key of Object.keys(window.__frameProbe)) window.__frameProbe[key] = 0;
`;

interface Costs {
  cpu: ProcessCpu | null;
  app: ProcessCpu | null;
}

async function startCosts(driver: WebDriver): Promise<Costs> {
  await driver.executeScript(PAGE_PROBE);
  return { cpu: processCpu('WebKitWebProces'), app: processCpu(taskName(APP)) };
}

// One process's CPU over a sample, as shares of a core, with its busiest
// kinds of thread.
function cpuLine(what: string, since: ProcessCpu | null, now: ProcessCpu | null, ms: number): string {
  if (!since || !now) return `${what}: not found`;
  const share = (ticks: number) => `${((ticks * 10 * 100) / ms).toFixed(0)}%`;
  const busiest = [...now.threads]
    .map(([name, ticks]) => [name, ticks - (since.threads.get(name) ?? 0)] as const)
    .filter(([, ticks]) => ticks * 10 * 100 >= ms * 3)
    .sort((a, b) => b[1] - a[1])
    .map(([name, ticks]) => `${name} ${share(ticks)}`)
    .join(', ');
  return `${what}: main thread ${share(now.main - since.main)} of a core, all threads ${share(now.all - since.all)} (${busiest})`;
}

async function showCosts(driver: WebDriver, label: string, since: Costs, ms: number): Promise<void> {
  const page = (await driver.executeScript('return window.__frameProbe')) as Record<string, number>;
  const js = (key: string) =>
    `${(page[key] ?? 0).toFixed(0)} ms in ${page[key + 'Count'] ?? 0} (longest ${(page[key + 'Max'] ?? 0).toFixed(0)} ms)`;
  console.log(`  ${label}: ${cpuLine('web process', since.cpu, processCpu('WebKitWebProces'), ms)}`);
  console.log(`  ${label}: ${cpuLine('app process', since.app, processCpu(taskName(APP)), ms)}`);
  console.log(`  ${label}: page script in frame callbacks ${js('frames')}, in size observers ${js('observers')}; layout reads ${js('reads')}`);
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
    let since = await startCosts(driver);
    const idle = await frames(driver, 3000);
    await showCosts(driver, 'idle', since, 3000);

    const send = async (text: string) => {
      const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
      await field.sendKeys(text, Key.ENTER);
      await driver.wait(async () => model.streams() > 0, 15_000, 'the answer never started');
    };
    await send('stream one');
    await new Promise((done) => setTimeout(done, 1000));
    since = await startCosts(driver);
    const one = await frames(driver, SAMPLE_MS);
    await showCosts(driver, 'one', since, SAMPLE_MS);
    await driver.findElement(By.css('[aria-label="Stop current run"]')).click();
    await driver.wait(async () => model.streams() === 0, 15_000, 'the answer did not stop');
    await new Promise((done) => setTimeout(done, 1000));

    await send('stream with the others');
    for (const sessionId of others) {
      await invokeFromPage(driver, 'assistant_send_message', { sessionId, message: 'stream', connectionId: connection.id, images: [] });
    }
    await driver.wait(async () => model.streams() >= 20, 15_000, 'not all twenty answers started');
    await new Promise((done) => setTimeout(done, 1000));
    since = await startCosts(driver);
    const twenty = await frames(driver, SAMPLE_MS);
    await showCosts(driver, 'twenty', since, SAMPLE_MS);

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
