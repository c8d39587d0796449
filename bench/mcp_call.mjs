// The two Node sides of bench_mcp_call (run by it; the SDK is the one the
// native tests use, in tests/npm).
//
//   node mcp_call.mjs serve <dir> <answer>
//     The SDK's own minimal streamable-HTTP server (Server and
//     StreamableHTTPServerTransport, sessions as the SDK's example keeps
//     them) with one tool, fs_list, doing the own server's work for a
//     listing of <dir>: the sorted names up to "limit", as {entries, limit,
//     path, recursive, truncated}. <answer> "both" sends the value as text
//     and as structuredContent, as the own server does; "text" the text
//     alone. Prints {"port": n}.
//
//   node mcp_call.mjs drive '<targets JSON>' <calls> <rounds> <limit> <path>
//     One SDK client per target ({label, url, token}), connected once; each
//     round calls fs_list {limit, path} <calls> times in a row on every target in turn
//     (the order rotates each round) and prints one line per round: the
//     median time of a call for each target in milliseconds; then the bytes
//     and entries of one answer of each. (The own server resolves <path> in
//     the run's workspace; the minimal server lists its own folder.)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdk = path.join(here, '..', 'tests', 'npm', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (p) => import(pathToFileURL(path.join(sdk, p)).href);

const [mode, ...rest] = process.argv.slice(2);

async function serve(dir, answer) {
  const { Server } = await load('server/index.js');
  const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
  const { CallToolRequestSchema, ListToolsRequestSchema } = await load('types.js');
  const root = fs.realpathSync(dir);
  const listing = (limit) => {
    const names = fs.readdirSync(root, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
    const entries = names.slice(0, limit).map((d) => ({
      kind: d.isDirectory() ? 'directory' : d.isFile() ? 'file' : 'other',
      path: path.join(root, d.name),
    }));
    return { entries, limit, path: root, recursive: false, truncated: names.length > limit };
  };
  const makeServer = () => {
    const server = new Server({ name: 'minimal', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({
      tools: [{ name: 'fs_list', inputSchema: { type: 'object', properties: { limit: { type: 'integer' } } } }],
    }));
    server.setRequestHandler(CallToolRequestSchema, async (request) => {
      const value = listing(Number(request.params.arguments?.limit ?? 200));
      const result = { content: [{ type: 'text', text: JSON.stringify(value) }], isError: false };
      if (answer === 'both') result.structuredContent = value;
      return result;
    });
    return server;
  };
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      if (id) return void res.writeHead(404).end();
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n');
  });
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function drive(targetsText, calls, rounds, limit, listed) {
  const { Client } = await load('client/index.js');
  const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');
  const targets = JSON.parse(targetsText);
  for (const t of targets) {
    const headers = t.token ? { Authorization: `Bearer ${t.token}` } : {};
    t.client = new Client({ name: 'bench', version: '1.0.0' }, { capabilities: {} });
    await t.client.connect(new StreamableHTTPClientTransport(new URL(t.url), { requestInit: { headers } }));
  }
  const call = async (t) => {
    const result = await t.client.callTool({ name: 'fs_list', arguments: { limit, path: listed } });
    if (result.isError) throw new Error(`${t.label}: ${result.content?.[0]?.text}`);
    return result;
  };
  for (const t of targets) {
    const result = await call(t);
    t.bytes = JSON.stringify(result).length;
    t.entries = JSON.parse(result.content[0].text).entries.length;
    for (let i = 0; i < calls; ++i) await call(t);  // warm-up
  }
  for (let round = 0; round < rounds; ++round) {
    const line = { round };
    for (let k = 0; k < targets.length; ++k) {
      const t = targets[(round + k) % targets.length];
      const times = [];
      for (let i = 0; i < calls; ++i) {
        const start = performance.now();
        await call(t);
        times.push(performance.now() - start);
      }
      line[t.label] = median(times);
    }
    process.stdout.write(JSON.stringify(line) + '\n');
  }
  const sizes = {};
  for (const t of targets) sizes[t.label] = { bytes: t.bytes, entries: t.entries };
  process.stdout.write(JSON.stringify({ sizes }) + '\n');
  for (const t of targets) await t.client.close();
}

if (mode === 'serve') await serve(rest[0], rest[1] ?? 'both');
else if (mode === 'drive') {
  await drive(rest[0], Number(rest[1]), Number(rest[2]), Number(rest[3]), rest[4]);
  process.exit(0);
} else {
  process.stderr.write('usage: mcp_call.mjs serve <dir> <both|text> | drive <targets> <calls> <rounds> <limit> <path>\n');
  process.exit(2);
}
