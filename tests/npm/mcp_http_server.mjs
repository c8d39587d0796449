// A streamable-HTTP MCP server written with the official SDK, for the
// native tests of the MCP client. It listens on 127.0.0.1 at a port the
// system picks and prints {"port": n} as its first line.
// Usage: node mcp_http_server.mjs '<options JSON>'
// Options:
//   "token": text        every request must carry "Authorization: Bearer <token>" (else 401)
//   "version": text      answer initialize with this protocol version
//   "hang": "initialize" | "list"   never answer that request
//   "pages": n           tools/list in n pages of two tools each (default 1)
//   "names": [text]      list these tools instead (then forget and params), "pageSize" to a page
//                        (default all); calling one answers "called <name>: <text>"
//   "rotate": true       the n-th session (from 0) lists "names" rotated left by n
//   "fail": "list"       answer tools/list with an error
// Tools: echo {text} -> text; headers -> the request's headers as JSON text;
//        hang -> never answers; params -> the call's params as JSON text;
//        forget -> answers, then drops its session
//        (the session's next request gets 404).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const options = JSON.parse(process.argv[2] ?? '{}');
const pages = options.pages ?? 1;
const never = () => new Promise(() => {});

let sessionCount = 0;

function describe(name) {
  return { name, description: `${name} tool`, inputSchema: { type: 'object', properties: { text: { type: 'string' } } } };
}

// The page of a "names" listing and whether another follows.
function namedPage(session, page) {
  const all = [...options.names, 'forget', 'params'];
  const shift = options.rotate ? session % all.length : 0;
  const ordered = [...all.slice(shift), ...all.slice(0, shift)];
  const size = options.pageSize ?? ordered.length;
  return { tools: ordered.slice(page * size, (page + 1) * size).map(describe), more: (page + 1) * size < ordered.length };
}

function toolsOfPage(page) {
  const names = page === 0 ? ['echo', 'headers'] : [`extra_${page}_a`, `extra_${page}_b`];
  if (page === pages - 1) names.push('hang');
  return names.map((name) => ({
    name,
    description: `${name} tool`,
    inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
  }));
}

function makeServer() {
  const session = sessionCount++;
  const server = new Server({ name: 'velk-test-http', version: '1.0.0' }, { capabilities: { tools: {} } });
  const initialize = server._oninitialize.bind(server);
  server._oninitialize = async (request) => {
    if (options.hang === 'initialize') return never();
    const result = await initialize(request);
    return options.version ? { ...result, protocolVersion: options.version } : result;
  };
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (options.hang === 'list') return never();
    if (options.fail === 'list') throw new Error('listing refused by the test');
    const page = request.params?.cursor ? Number(request.params.cursor) : 0;
    if (options.names) {
      const { tools, more } = namedPage(session, page);
      return more ? { tools, nextCursor: String(page + 1) } : { tools };
    }
    const result = { tools: toolsOfPage(page) };
    if (page + 1 < pages) result.nextCursor = String(page + 1);
    return result;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name, arguments: args } = request.params;
    if (name === 'hang') return never();
    if (name === 'params') return { content: [{ type: 'text', text: JSON.stringify(request.params) }] };
    if (name === 'forget') {
      setTimeout(() => sessions.delete(extra.sessionId), 0);
      return { content: [{ type: 'text', text: 'forgotten' }] };
    }
    if (options.names?.includes(name)) {
      return { content: [{ type: 'text', text: `called ${name}: ${String(args?.text ?? '')}` }] };
    }
    if (name === 'headers') {
      return { content: [{ type: 'text', text: JSON.stringify(extra.requestInfo?.headers ?? {}) }] };
    }
    return { content: [{ type: 'text', text: String(args?.text ?? '') }] };
  });
  return server;
}

const sessions = new Map();

const httpServer = http.createServer(async (req, res) => {
  if (options.token && req.headers.authorization !== `Bearer ${options.token}`) {
    res.writeHead(401, { 'content-type': 'text/plain' }).end('missing or wrong bearer token');
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
  const id = req.headers['mcp-session-id'];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id) {
      res.writeHead(404).end();
      return;
    }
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
