// An OAuth-protected streamable-HTTP MCP server for the tests of the MCP
// client's OAuth login: the SDK's authorization-server router (discovery
// metadata, dynamic client registration, authorize, token with PKCE and
// refresh) and its bearer-auth middleware in front of a small MCP server,
// in one process on 127.0.0.1. The authorize step approves at once: it
// redirects straight to the client's redirect URI with a code, so a test
// can play the browser by following that redirect with any HTTP client.
//
// Usage: node mcp_oauth_server.mjs ['<options JSON>']
// It listens on 127.0.0.1 at a port the system picks and prints
// {"port": n, "url": "http://127.0.0.1:n/mcp", "issuer": "http://127.0.0.1:n/"}
// as its first line. Stop it by ending the process.
// Options:
//   "expiresIn": n          seconds given as expires_in (default 3600); the bearer
//                           check refuses a token once they have passed
//   "insecureAuthorizationEndpoint": true
//                           the metadata names "http://auth.invalid/authorize"
//   "deny": true            authorize redirects with error=access_denied
//   "noIss": true           the redirect carries no "iss" parameter
// Endpoints: /mcp (MCP, bearer token required; tool echo {text} -> text),
//   GET /test/stats -> {"registrations", "authorizations", "codeExchanges",
//   "refreshes", "requests": ["METHOD path", ...]} counted since start.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import express from 'express';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { mcpAuthRouter, createOAuthMetadata, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';

const options = JSON.parse(process.argv[2] ?? "{}") ?? {};
const expiresIn = options.expiresIn ?? 3600;
const stats = { registrations: 0, authorizations: 0, codeExchanges: 0, refreshes: 0, requests: [] };

const clients = new Map();
const codes = new Map();
const accessTokens = new Map();
const refreshTokens = new Map();

function issueTokens(clientId, scopes, resource) {
  const access = randomUUID();
  const refresh = randomUUID();
  accessTokens.set(access, { clientId, scopes, resource, expiresAt: Math.floor(Date.now() / 1000) + expiresIn });
  refreshTokens.set(refresh, { clientId, scopes, resource });
  const tokens = { access_token: access, token_type: 'bearer', expires_in: expiresIn, refresh_token: refresh };
  if (scopes.length) tokens.scope = scopes.join(' ');
  return tokens;
}

function makeProvider(issuer) {
  return {
    clientsStore: {
      getClient: async (id) => clients.get(id),
      registerClient: async (client) => {
        stats.registrations += 1;
        clients.set(client.client_id, client);
        return client;
      },
    },
    async authorize(client, params, res) {
      stats.authorizations += 1;
      const target = new URL(params.redirectUri);
      if (options.deny) {
        target.searchParams.set('error', 'access_denied');
        target.searchParams.set('error_description', 'The test server refused');
      } else {
        const code = randomUUID();
        codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge, scopes: params.scopes ?? [],
          resource: params.resource?.href });
        target.searchParams.set('code', code);
      }
      if (params.state !== undefined) target.searchParams.set('state', params.state);
      if (!options.noIss) target.searchParams.set('iss', issuer);
      res.redirect(302, target.href);
    },
    async challengeForAuthorizationCode(client, code) {
      const entry = codes.get(code);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('unknown authorization code');
      return entry.challenge;
    },
    async exchangeAuthorizationCode(client, code) {
      const entry = codes.get(code);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('unknown authorization code');
      codes.delete(code);
      stats.codeExchanges += 1;
      return issueTokens(client.client_id, entry.scopes, entry.resource);
    },
    async exchangeRefreshToken(client, refreshToken) {
      const entry = refreshTokens.get(refreshToken);
      if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('unknown refresh token');
      refreshTokens.delete(refreshToken);
      stats.refreshes += 1;
      return issueTokens(client.client_id, entry.scopes, entry.resource);
    },
    async verifyAccessToken(token) {
      const entry = accessTokens.get(token);
      if (!entry) throw new InvalidTokenError('unknown access token');
      return { token, clientId: entry.clientId, scopes: entry.scopes, expiresAt: entry.expiresAt,
        resource: entry.resource ? new URL(entry.resource) : undefined };
    },
  };
}

function makeMcpServer() {
  const server = new Server({ name: 'velk-test-oauth', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'echo', description: 'echo tool', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: 'text', text: String(request.params.arguments?.text ?? '') }],
  }));
  return server;
}

function makeApp(port) {
  const base = `http://127.0.0.1:${port}`;
  const issuerUrl = new URL(`${base}/`);
  const mcpUrl = new URL(`${base}/mcp`);
  const provider = makeProvider(issuerUrl.href);
  const app = express();
  app.use((req, _res, next) => {
    if (req.path !== '/test/stats') stats.requests.push(`${req.method} ${req.path}`);
    next();
  });
  app.get('/test/stats', (_req, res) => res.json(stats));
  if (options.insecureAuthorizationEndpoint) {
    const metadata = { ...createOAuthMetadata({ provider, issuerUrl }), authorization_endpoint: 'http://auth.invalid/authorize' };
    app.get('/.well-known/oauth-authorization-server', (_req, res) => res.json(metadata));
  }
  app.use(mcpAuthRouter({ provider, issuerUrl, resourceServerUrl: mcpUrl }));
  const sessions = new Map();
  app.all('/mcp', requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) }),
    express.json(), async (req, res) => {
      const id = req.headers['mcp-session-id'];
      let transport = id ? sessions.get(id) : undefined;
      if (!transport) {
        if (id) {
          res.status(404).end();
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (sid) => sessions.set(sid, transport),
        });
        await makeMcpServer().connect(transport);
      }
      await transport.handleRequest(req, res, req.body);
    });
  return app;
}

let app;
const httpServer = http.createServer((req, res) => app(req, res));
httpServer.listen(0, '127.0.0.1', () => {
  const { port } = httpServer.address();
  app = makeApp(port);
  process.stdout.write(JSON.stringify({ port, url: `http://127.0.0.1:${port}/mcp`, issuer: `http://127.0.0.1:${port}/` }) + '\n');
});
