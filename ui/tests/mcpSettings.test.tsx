// The MCP Servers tab and its server form, through the shell's real bridge:
// what the form sends for secrets, scopes and transports, the catalogue's
// link to configured servers, and the OAuth login's three calls.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { SettingsModal } from '../src/dialogs/SettingsModal';
import { buildRequest, fillForm, type McpCatalogEntry, type McpServer, oauthStartRequest } from '../src/mcp/mcpModel';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  for (let i = 0; i < 4; i += 1) await act(flush);
};

const LINEAR: McpCatalogEntry = {
  id: 'linear',
  displayName: 'Linear',
  description: 'Issues and projects.',
  category: 'productivity',
  endpointUrl: 'https://mcp.linear.app/mcp',
  logoAsset: 'mcp-catalog/linear.svg',
  suggestedScopes: ['read', 'write'],
  notes: 'Use the Streamable HTTP /mcp endpoint, not legacy /sse.',
};
const NOTION: McpCatalogEntry = {
  ...LINEAR,
  id: 'notion',
  displayName: 'Notion workspace',
  endpointUrl: 'https://mcp.notion.com/mcp',
  logoAsset: 'mcp-catalog/notion.svg',
  suggestedScopes: [],
  notes: null,
};
const SENTRY: McpCatalogEntry = { ...NOTION, id: 'sentry', displayName: 'Sentry', endpointUrl: 'https://mcp.sentry.dev/mcp' };

const stdioServer: McpServer = {
  id: 's1',
  name: 'Files',
  enabled: true,
  transport: {
    type: 'stdio',
    command: 'npx',
    args: ['-y', 'server-files'],
    env: [
      { key: 'API_KEY', value: null, secret: true, hint: 'WXYZ' },
      { key: 'OLD_SECRET', value: null, secret: true, hint: null },
      { key: 'MODE', value: ' fast ', secret: false, hint: null },
    ],
  },
  auth: { type: 'none' },
};

const oauthServer = (connected: boolean, url = 'HTTPS://mcp.linear.app/mcp/'): McpServer => ({
  id: 'o1',
  name: 'Linear',
  enabled: false,
  transport: { type: 'http', url, headers: [] },
  auth: {
    type: 'oauth',
    connected,
    scopes: ['read'],
    client_id_configured: true,
    client_secret_configured: false,
    client_metadata_url: null,
  },
});

function backend(servers: McpServer[], catalog: McpCatalogEntry[] = [LINEAR, NOTION, SENTRY]) {
  let next = 1;
  shell
    .answer('get_mcp_servers', () => servers)
    .answer('get_mcp_server_catalog', catalog)
    .answer('create_mcp_server', (args: Record<string, unknown>) => ({ id: `new${next++}`, ...(args.request as object) }))
    .answer('update_mcp_server', (args: Record<string, unknown>) => args.request)
    .answer('plugin:opener|open_url', null);
}

async function openTab(onClose = () => {}) {
  const view = render(<SettingsModal isOpen initialTab="mcp_servers" onClose={onClose} />);
  await settle();
  return view;
}

const form = () => screen.getByRole('dialog', { name: /MCP Server|^Connect/ });
const inForm = () => within(form());
const submit = async () => {
  fireEvent.submit(form().querySelector('form')!);
  await settle();
};
const type = (input: HTMLElement, value: string) => fireEvent.change(input, { target: { value } });
const lastArgs = (cmd: string) => shell.callsOf(cmd).at(-1);
const configuredTab = () => fireEvent.click(screen.getByRole('tab', { name: /Configured/ }));
const serverCard = (id: string) => within(document.querySelector(`[data-mcp-server="${id}"]`) as HTMLElement);

beforeEach(() => {
  shell.reset();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
});

describe('the request the form builds', () => {
  it('stops at the first failed check, in order', () => {
    const base = fillForm(null, null);
    const cases: [Partial<typeof base>, string][] = [
      [{ name: '  ', transport: 'http', url: '' }, 'Server name is required'],
      [{ name: 'x', transport: 'http', url: ' ', command: '' }, 'HTTP transport requires a URL'],
      [{ name: 'x', transport: 'stdio', command: ' ' }, 'Stdio transport requires a command'],
      [{ name: 'x', transport: 'http', url: 'u', authType: 'bearer_token', token: ' ' }, 'Bearer token is required'],
    ];
    for (const [over, error] of cases) expect(buildRequest({ ...base, ...over })).toEqual({ error });
    // A stored token may stay as it is: the token is then left out.
    expect(
      buildRequest({ ...base, name: 'x', transport: 'http', url: ' u ', authType: 'bearer_token', tokenStored: true }),
    ).toEqual({
      request: { name: 'x', enabled: true, transport: { type: 'http', url: 'u', headers: [] }, auth: { type: 'bearer_token' } },
    });
  });
});

describe('the MCP Servers tab', () => {
  it('links catalogue entries to configured servers and falls back to initials for a broken logo', async () => {
    backend([oauthServer(true), { ...oauthServer(false, 'https://mcp.sentry.dev/mcp'), id: 'o2', enabled: true }]);
    await openTab();
    const tabs = screen.getAllByRole('tab').map((t) => t.textContent);
    expect(tabs).toEqual(['Catalog 3', 'Configured 2']);
    const entry = (id: string) => within(document.querySelector(`[data-mcp-entry="${id}"]`) as HTMLElement);
    // Trailing slashes and case do not matter.
    expect(entry('linear').getByText('Connected').className).toBe('provider-badge');
    expect(entry('sentry').getByText('Configured').className).toBe('provider-badge is-on');
    expect(entry('notion').queryByText(/Connected|Configured/)).toBeNull();
    expect(entry('notion').getByRole('button').textContent).toBe('Connect');

    fireEvent.error(document.querySelector('[data-mcp-entry="notion"] img')!);
    expect(document.querySelector('[data-mcp-entry="notion"] .provider-logo--fallback')!.textContent).toBe('NW');

    // An entry with its server opens that server for editing.
    fireEvent.click(entry('linear').getByRole('button', { name: 'Edit' }));
    expect(inForm().getByRole('heading', { level: 3 }).textContent).toBe('Edit MCP Server');
    expect((inForm().getByPlaceholderText('e.g., Filesystem Tools') as HTMLInputElement).value).toBe('Linear');
    expect(inForm().getByText('Connected')).toBeTruthy();
  });

  it('moves between its lists with the keyboard, one Tab stop for both', async () => {
    backend([]);
    await openTab();
    const [catalog, configured] = screen.getAllByRole('tab');
    expect([catalog.tabIndex, configured.tabIndex]).toEqual([0, -1]);
    catalog.focus();
    const cases: [string, HTMLElement][] = [
      ['End', configured],
      ['Home', catalog],
      ['ArrowRight', configured],
      ['ArrowLeft', catalog],
      ['ArrowLeft', configured],
    ];
    for (const [key, selected] of cases) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toBe(selected);
      expect(selected.getAttribute('aria-selected'), key).toBe('true');
    }
    expect(screen.getByText('No MCP servers configured yet.')).toBeTruthy();
  });

  it('without a catalogue shows the configured list alone, and a load failure in the banner', async () => {
    backend([stdioServer], []);
    await openTab();
    expect(screen.queryByRole('tab')).toBeNull();
    expect(serverCard('s1').getByText('Stdio')).toBeTruthy();
    expect(serverCard('s1').getByText('npx -y server-files')).toBeTruthy();
    shell.fail('get_mcp_server_catalog', 'boom');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'AI Provider' }));
    });
    fireEvent.click(screen.getByRole('button', { name: 'MCP Servers' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to get MCP server catalog: boom');
  });

  it('creates a stdio server by hand, rows with empty keys dropped and plain values as typed', async () => {
    const servers: McpServer[] = [];
    backend(servers);
    const changed = vi.fn();
    window.addEventListener('mcp-servers-changed', changed);
    await openTab();
    fireEvent.click(screen.getByRole('button', { name: 'Add Custom' }));
    expect(inForm().getByRole('heading', { level: 3 }).textContent).toBe('Add MCP Server');
    await submit();
    expect(inForm().getByRole('alert').textContent).toBe('Server name is required');

    type(inForm().getByPlaceholderText('e.g., Filesystem Tools'), ' Everything ');
    type(inForm().getByPlaceholderText('npx'), ' node ');
    type(inForm().getByLabelText('Arguments'), ' /srv/everything.js \n\n stdio ');
    const add = inForm().getByRole('button', { name: '+ Add variable' });
    fireEvent.click(add);
    fireEvent.click(add);
    fireEvent.click(add);
    const keys = inForm().getAllByPlaceholderText('KEY');
    const values = inForm().getAllByPlaceholderText('value');
    type(keys[0], ' TOKEN ');
    type(values[0], ' s3cret ');
    fireEvent.click(inForm().getAllByRole('checkbox', { name: 'secret' })[0]);
    expect((values[0] as HTMLInputElement).type).toBe('password');
    type(keys[1], 'PLAIN');
    type(values[1], '  spaced  ');
    type(values[2], 'no key');
    expect(inForm().getByRole('button', { name: 'Create Server' })).toBeTruthy();
    await submit();

    expect(lastArgs('create_mcp_server')).toEqual({
      request: {
        name: 'Everything',
        enabled: true,
        transport: {
          type: 'stdio',
          command: 'node',
          args: ['/srv/everything.js', 'stdio'],
          env: [
            { key: 'TOKEN', value: 's3cret', secret: true },
            { key: 'PLAIN', value: '  spaced  ', secret: false },
          ],
        },
        auth: { type: 'none' },
      },
    });
    expect(screen.queryByRole('dialog', { name: 'Add MCP Server' })).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    configuredTab();
    expect(serverCard('new1').getByText('Everything')).toBeTruthy();
    window.removeEventListener('mcp-servers-changed', changed);
  });

  it('editing keeps a secret left empty, turns an unticked one plain, and a failed save keeps the form', async () => {
    backend([stdioServer]);
    await openTab();
    configuredTab();
    fireEvent.click(serverCard('s1').getByRole('button', { name: 'Edit' }));
    const values = inForm().getAllByLabelText('Environment variables value') as HTMLInputElement[];
    expect(values.map((v) => [v.type, v.placeholder, v.value])).toEqual([
      ['password', '••••WXYZ — enter to replace', ''],
      ['password', 'stored — enter to replace', ''],
      ['text', 'value', ' fast '],
    ]);
    expect((inForm().getByLabelText('Arguments') as HTMLTextAreaElement).value).toBe('-y\nserver-files');
    fireEvent.click(inForm().getAllByRole('checkbox', { name: 'secret' })[1]);
    shell.fail('update_mcp_server', 'MCP server name already exists');
    await submit();
    expect(inForm().getByRole('alert').textContent).toBe('Failed to update MCP server: MCP server name already exists');
    expect(lastArgs('update_mcp_server')).toEqual({
      request: {
        id: 's1',
        name: 'Files',
        enabled: true,
        transport: {
          type: 'stdio',
          command: 'npx',
          args: ['-y', 'server-files'],
          env: [
            { key: 'API_KEY', secret: true },
            { key: 'OLD_SECRET', value: '', secret: false },
            { key: 'MODE', value: ' fast ', secret: false },
          ],
        },
        auth: { type: 'none' },
      },
    });
    fireEvent.click(inForm().getByRole('button', { name: 'Remove API_KEY' }));
    expect(inForm().queryByDisplayValue('API_KEY')).toBeNull();
  });

  it('a bearer token shows only whether it is stored, and switching to stdio sends no authentication', async () => {
    const bearer: McpServer = {
      id: 'b1',
      name: 'Remote',
      transport: { type: 'http', url: 'http://127.0.0.1:9/mcp', headers: [{ key: 'X-Key', secret: true, hint: '7890' }] },
      auth: { type: 'bearer_token', has_secret: true },
    };
    backend([bearer]);
    await openTab();
    configuredTab();
    expect(serverCard('b1').getByText('HTTP · Bearer token configured')).toBeTruthy();
    fireEvent.click(serverCard('b1').getByRole('button', { name: 'Edit' }));
    const token = inForm().getByPlaceholderText('Leave blank to keep current token') as HTMLInputElement;
    expect([token.type, token.value]).toEqual(['password', '']);
    expect(inForm().getByText('A token is already stored securely. Enter a new value only to rotate it.')).toBeTruthy();
    expect(inForm().getByPlaceholderText('••••7890 — enter to replace')).toBeTruthy();

    fireEvent.change(inForm().getByLabelText('Transport'), { target: { value: 'stdio' } });
    type(inForm().getByPlaceholderText('npx'), 'node');
    await submit();
    expect((lastArgs('update_mcp_server')!.request as Record<string, unknown>).auth).toEqual({ type: 'none' });
  });

  it('deletes at the first click and disconnects OAuth, failures in the banner', async () => {
    backend([stdioServer, oauthServer(true), { ...oauthServer(false), id: 'o3' }]);
    const changed = vi.fn();
    window.addEventListener('mcp-servers-changed', changed);
    await openTab();
    configuredTab();
    expect(serverCard('o1').getByText('OAuth')).toBeTruthy();
    expect(serverCard('o1').getByText('HTTP · OAuth connected')).toBeTruthy();
    expect(serverCard('s1').queryByRole('button', { name: 'Disconnect' })).toBeNull();
    expect(serverCard('o3').getByText('Reconnect')).toBeTruthy();
    expect(serverCard('o3').getByText('HTTP · OAuth reconnect required')).toBeTruthy();

    shell.fail('disconnect_mcp_oauth', 'keyring locked');
    fireEvent.click(serverCard('o1').getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to disconnect MCP OAuth: keyring locked');
    // The backend answers with the server's view, its authorisation now none.
    shell.answer('disconnect_mcp_oauth', { ...oauthServer(false), auth: { type: 'none' } });
    fireEvent.click(serverCard('o1').getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(serverCard('o1').getByText('HTTP · No auth')).toBeTruthy();
    expect(serverCard('o1').queryByRole('button', { name: 'Disconnect' })).toBeNull();

    shell.fail('delete_mcp_server', 'MCP server not found: s1');
    fireEvent.click(serverCard('s1').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to delete MCP server: MCP server not found: s1');
    shell.answer('delete_mcp_server', null);
    fireEvent.click(serverCard('s1').getByRole('button', { name: 'Delete' }));
    await settle();
    expect(document.querySelector('[data-mcp-server="s1"]')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(changed).toHaveBeenCalledTimes(2);
    window.removeEventListener('mcp-servers-changed', changed);
  });
});

describe('the OAuth login of the form', () => {
  it('sends the headers typed into the form, secret ones as the store takes them', () => {
    const form = fillForm(null, LINEAR);
    form.headerRows = [
      { key: ' X-Team ', value: 'core', secret: false, hasSecret: false, hint: '' },
      { key: 'X-Secret', value: ' s3 ', secret: true, hasSecret: false, hint: '' },
      { key: 'X-Blank', value: '  ', secret: true, hasSecret: false, hint: '' },
      { key: ' ', value: 'dropped', secret: false, hasSecret: false, hint: '' },
    ];
    expect(oauthStartRequest(form, null).headers).toEqual([
      { key: 'X-Team', value: 'core', secret: false },
      { key: 'X-Secret', value: 's3', secret: true },
      { key: 'X-Blank', secret: true },
    ]);
  });

  const login = { loginId: 'L1', serverId: 'o9', authorizationUrl: 'http://127.0.0.1:5/authorize?x=1', expiresAt: 't' };

  it('quick-connects a catalogue entry: start, open the browser, finish; a failed finish lets the user start again', async () => {
    const servers: McpServer[] = [];
    backend(servers);
    shell.answer('start_mcp_oauth_login', login);
    await openTab();
    fireEvent.click(within(document.querySelector('[data-mcp-entry="linear"]') as HTMLElement).getByRole('button'));
    expect(inForm().getByRole('heading', { level: 3 }).textContent).toBe('Connect Linear');
    expect(inForm().getByText(/VELK will open your browser/)).toBeTruthy();
    expect(inForm().queryByPlaceholderText('e.g., Filesystem Tools')).toBeNull();
    fireEvent.click(inForm().getByRole('button', { name: 'Advanced settings' }));
    // Two scopes split by a comma and a blank, and a third on a new line.
    type(inForm().getByPlaceholderText('Leave blank to use server defaults'), 'read, write\nadmin');
    type(inForm().getByPlaceholderText('Dynamic registration'), ' client-1 ');
    expect((inForm().getByPlaceholderText('Use VELK default metadata') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(inForm().getByRole('button', { name: 'Hide advanced settings' }));
    expect(inForm().queryByPlaceholderText('Dynamic registration')).toBeNull();
    fireEvent.click(inForm().getByRole('button', { name: 'Advanced settings' }));
    expect(inForm().getByRole('button', { name: 'Connect with OAuth' })).toBeTruthy();
    await submit();

    expect(lastArgs('start_mcp_oauth_login')).toEqual({
      request: {
        serverId: null,
        name: 'Linear',
        enabled: true,
        url: 'https://mcp.linear.app/mcp',
        scopes: ['read', 'write', 'admin'],
        clientId: 'client-1',
        clientSecret: null,
        clientMetadataUrl: null,
        headers: [],
      },
    });
    expect(lastArgs('plugin:opener|open_url')).toMatchObject({ url: login.authorizationUrl });
    expect(inForm().getByText('OAuth Login Started')).toBeTruthy();
    // While the login is pending, what it will store cannot change.
    expect((inForm().getByPlaceholderText('e.g., Filesystem Tools') as HTMLInputElement).disabled).toBe(true);
    expect(inForm().queryByRole('button', { name: /advanced settings/ })).toBeNull();
    fireEvent.click(inForm().getByRole('button', { name: 'Open Browser' }));
    expect(shell.callsOf('plugin:opener|open_url')).toHaveLength(2);

    shell.fail('finish_mcp_oauth_login', 'OAuth callback state mismatch');
    fireEvent.click(inForm().getByRole('button', { name: 'Finish Connection' }));
    await settle();
    expect(lastArgs('finish_mcp_oauth_login')).toEqual({ loginId: 'L1' });
    expect(inForm().getByRole('alert').textContent).toBe(
      'Failed to finish MCP OAuth login: OAuth callback state mismatch',
    );
    expect(inForm().queryByText('OAuth Login Started')).toBeNull();

    const changed = vi.fn();
    window.addEventListener('mcp-servers-changed', changed);
    shell.answer('start_mcp_oauth_login', { ...login, loginId: 'L2' });
    shell.answer('finish_mcp_oauth_login', { ...oauthServer(true), id: 'o9' });
    fireEvent.click(inForm().getByRole('button', { name: 'Connect with OAuth' }));
    await settle();
    fireEvent.click(inForm().getByRole('button', { name: 'Finish Connection' }));
    await settle();
    expect(lastArgs('finish_mcp_oauth_login')).toEqual({ loginId: 'L2' });
    expect(screen.queryByRole('dialog', { name: /^Connect/ })).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Catalog 3', 'Configured 1']);
    expect(shell.callsOf('create_mcp_server')).toHaveLength(0);
    expect(shell.callsOf('cancel_mcp_oauth_login')).toHaveLength(0);
    window.removeEventListener('mcp-servers-changed', changed);
  });

  it('Cancel Login and closing the form cancel a pending login; a failed cancel is only logged', async () => {
    backend([]);
    shell.answer('start_mcp_oauth_login', login).fail('cancel_mcp_oauth_login', 'gone');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const onClose = vi.fn();
    await openTab(onClose);
    const connect = () =>
      fireEvent.click(within(document.querySelector('[data-mcp-entry="notion"]') as HTMLElement).getByRole('button'));
    connect();
    await submit();
    fireEvent.click(inForm().getByRole('button', { name: 'Cancel Login' }));
    await settle();
    expect(shell.callsOf('cancel_mcp_oauth_login')).toEqual([{ loginId: 'L1' }]);
    expect(warn).toHaveBeenCalled();
    expect(inForm().getByRole('button', { name: 'Connect with OAuth' })).toBeTruthy();

    await submit();
    // Escape closes the form only, cancelling its login.
    fireEvent.keyDown(inForm().getByRole('button', { name: 'Finish Connection' }), { key: 'Escape' });
    await settle();
    expect(screen.queryByRole('dialog', { name: /^Connect/ })).toBeNull();
    expect(shell.callsOf('cancel_mcp_oauth_login')).toHaveLength(2);
    expect(onClose).not.toHaveBeenCalled();
    warn.mockRestore();
  });

  it('a connected server saves without a new login; Reconnect OAuth starts one for it', async () => {
    backend([oauthServer(true)]);
    shell.answer('start_mcp_oauth_login', login).answer('update_mcp_server', oauthServer(true));
    await openTab();
    configuredTab();
    fireEvent.click(serverCard('o1').getByRole('button', { name: 'Edit' }));
    expect((inForm().getByPlaceholderText('Leave blank to use server defaults') as HTMLTextAreaElement).value).toBe('read');
    expect(inForm().getByPlaceholderText('Configured')).toBeTruthy();
    expect(inForm().getByPlaceholderText('Optional')).toBeTruthy();
    expect(inForm().getByRole('button', { name: 'Save Changes' })).toBeTruthy();
    await submit();
    expect(shell.callsOf('start_mcp_oauth_login')).toHaveLength(0);
    expect(lastArgs('update_mcp_server')).toEqual({
      request: {
        id: 'o1',
        name: 'Linear',
        enabled: false,
        transport: { type: 'http', url: 'HTTPS://mcp.linear.app/mcp/', headers: [] },
        auth: { type: 'oauth', scopes: ['read'] },
      },
    });

    // The view the backend answers with keeps it connected.
    fireEvent.click(serverCard('o1').getByRole('button', { name: 'Edit' }));
    fireEvent.click(inForm().getByRole('button', { name: 'Reconnect OAuth' }));
    await settle();
    expect(lastArgs('start_mcp_oauth_login')).toMatchObject({ request: { serverId: 'o1', enabled: false } });
    expect(inForm().getByText('OAuth Login Started')).toBeTruthy();
    expect(inForm().queryByRole('button', { name: 'Reconnect OAuth' })).toBeNull();
  });
});
