// Drives the official MCP client (Client over StreamableHTTPClientTransport)
// against a server, for the native tests: the steps run in order and each
// prints one JSON line, {"step": label, "ok": value} or
// {"step": label, "error": {"code": n|null, "message": text}}; a progress
// notification of a call prints {"step": label, "progress": params}.
// Usage: node mcp_client.mjs <url> <token or -> '<steps JSON array>'
// Steps:
//   {"op":"connect"}                 protocolVersion, serverInfo, capabilities, instructions, sessionId
//   {"op":"list"}                    tools/list
//   {"op":"call","name","arguments","progress","abortAfterMs","timeoutMs"}
//                                    tools/call; abortAfterMs aborts it (the client sends
//                                    notifications/cancelled)
//   {"op":"request","method","params"} any request, result passed through
//   {"op":"parallel","steps":[...]}  at once, one line each
//   {"op":"sleep","ms"}, {"op":"terminate"} (DELETE of the session), {"op":"close"}
// A step may carry "label"; otherwise its index (and ".index" inside parallel).
// An McpError's message is printed as the server sent it; other errors keep
// their own message, and their code when it is a number (an HTTP status).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { CallToolResultSchema, McpError, ResultSchema } from '@modelcontextprotocol/sdk/types.js';

const [url, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText ?? '[]');

let client = null;
let transport = null;

function print(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function errorOf(e) {
  if (e instanceof McpError) {
    const prefix = `MCP error ${e.code}: `;
    const message = e.message.startsWith(prefix) ? e.message.slice(prefix.length) : e.message;
    return { code: e.code, message };
  }
  if (e instanceof Error) return { code: typeof e.code === 'number' ? e.code : null, message: e.message };
  return { code: null, message: String(e) };
}

function requestOptions(step, label) {
  const options = {};
  if (step.timeoutMs !== undefined) options.timeout = step.timeoutMs;
  if (step.progress) options.onprogress = (params) => print({ step: label, progress: params });
  if (step.abortAfterMs !== undefined) {
    const controller = new AbortController();
    setTimeout(() => controller.abort('aborted'), step.abortAfterMs);
    options.signal = controller.signal;
  }
  return options;
}

function needClient() {
  if (!client) throw new Error('not connected');
  return client;
}

async function perform(step, label) {
  switch (step.op) {
    case 'connect': {
      const headers = token && token !== '-' ? { Authorization: `Bearer ${token}` } : {};
      transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
      const next = new Client({ name: 'velk-tests', version: '1.0.0' }, { capabilities: {} });
      // Failures of the background stream are the tests' business through
      // later steps, not noise on stderr.
      next.onerror = () => {};
      await next.connect(transport);
      client = next;
      return {
        capabilities: client.getServerCapabilities() ?? null,
        instructions: client.getInstructions() ?? null,
        protocolVersion: transport.protocolVersion ?? null,
        serverInfo: client.getServerVersion() ?? null,
        sessionId: transport.sessionId ?? null,
      };
    }
    case 'list':
      return await needClient().listTools();
    case 'call':
      return await needClient().callTool(
        { name: step.name, arguments: step.arguments ?? {} },
        CallToolResultSchema,
        requestOptions(step, label),
      );
    case 'request':
      return await needClient().request(
        { method: step.method, params: step.params ?? {} },
        ResultSchema,
        requestOptions(step, label),
      );
    case 'sleep':
      await new Promise((resolve) => setTimeout(resolve, step.ms ?? 0));
      return true;
    case 'terminate':
      if (!transport) throw new Error('not connected');
      await transport.terminateSession();
      return true;
    case 'close':
      if (client) await client.close();
      client = null;
      transport = null;
      return true;
    default:
      throw new Error(`unknown op: ${step.op}`);
  }
}

async function run(step, label) {
  if (step.op === 'parallel') {
    await Promise.all((step.steps ?? []).map((inner, i) => run(inner, inner.label ?? `${label}.${i}`)));
    return;
  }
  try {
    print({ step: label, ok: (await perform(step, label)) ?? null });
  } catch (e) {
    print({ step: label, error: errorOf(e) });
  }
}

for (const [i, step] of steps.entries()) await run(step, step.label ?? i);
// An open standalone stream would keep the process alive.
try {
  if (client) await client.close();
} catch {}
process.exit(0);
