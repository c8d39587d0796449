// The MCP Servers tab: hosted servers from the built-in catalogue and the
// configured servers, added, edited, disconnected and deleted. The lists
// change only by the results of the tab's own calls; every change is told
// to the rest of the UI with `mcp-servers-changed`.
import { useState } from 'react';

import {
  createMcpServer,
  deleteMcpServer,
  disconnectMcpOauth,
  getMcpServerCatalog,
  getMcpServers,
  updateMcpServer,
} from '../api/commands';
import { errorText } from '../api/core';
import { Button } from '../components/Button';
import { Tabs } from '../components/Tabs';
import { useTabLoad } from '../settings/useTabLoad';
import {
  authSummary,
  configuredServerFor,
  initials,
  isOAuthConnected,
  type McpCatalogEntry,
  type McpRequest,
  type McpServer,
  transportLine,
} from './mcpModel';
import { McpServerFormModal } from './McpServerFormModal';
import './McpSettings.css';

export const MCP_SERVERS_CHANGED = 'mcp-servers-changed';

type SubTab = 'catalog' | 'configured';

const announce = () => window.dispatchEvent(new Event(MCP_SERVERS_CHANGED));

function upsert(list: McpServer[], server: McpServer): McpServer[] {
  const at = list.findIndex((s) => s.id === server.id);
  if (at < 0) return [...list, server];
  return list.map((s, i) => (i === at ? server : s));
}

export function McpServersSettings() {
  const [servers, setServers] = useState<McpServer[]>([]);
  const [catalog, setCatalog] = useState<McpCatalogEntry[]>([]);
  const [subTab, setSubTab] = useState<SubTab>('catalog');
  const [formOpen, setFormOpen] = useState(false);
  const [formServer, setFormServer] = useState<McpServer | null>(null);
  const [formEntry, setFormEntry] = useState<McpCatalogEntry | null>(null);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
  // A logo that failed once stays initials while the tab lives.
  const [brokenLogos, setBrokenLogos] = useState<ReadonlySet<string>>(new Set());
  const { loading, error, setError, live } = useTabLoad(
    () => Promise.all([getMcpServers(), getMcpServerCatalog()]),
    ([list, entries]) => {
      setServers((list ?? []) as McpServer[]);
      setCatalog((entries ?? []) as McpCatalogEntry[]);
    },
    'Failed to load MCP servers. Please try again.',
  );

  const openForm = (server: McpServer | null, entry: McpCatalogEntry | null) => {
    setFormServer(server);
    setFormEntry(entry);
    setFormOpen(true);
  };

  const closeForm = () => {
    setFormOpen(false);
    setFormServer(null);
    setFormEntry(null);
  };

  const saved = (server: McpServer) => {
    if (!live.current) return;
    setServers((list) => upsert(list, server));
    announce();
  };

  const submit = async (request: McpRequest): Promise<McpServer> => {
    const server = (
      formServer ? await updateMcpServer({ id: formServer.id, ...request }) : await createMcpServer({ ...request })
    ) as McpServer;
    saved(server);
    return server;
  };

  const remove = async (server: McpServer) => {
    setError('');
    try {
      await deleteMcpServer(server.id);
      if (!live.current) return;
      setServers((list) => list.filter((s) => s.id !== server.id));
      announce();
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to delete MCP server.'));
    }
  };

  const disconnect = async (server: McpServer) => {
    if (disconnecting) return;
    setDisconnecting(server.id);
    try {
      saved((await disconnectMcpOauth(server.id)) as McpServer);
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to disconnect MCP OAuth.'));
    } finally {
      if (live.current) setDisconnecting(null);
    }
  };

  const logo = (entry: McpCatalogEntry) =>
    entry.logoAsset && !brokenLogos.has(entry.id) ? (
      <img
        className="mcp-logo provider-logo"
        src={`/${entry.logoAsset}`}
        width={32}
        height={32}
        alt=""
        onError={() => setBrokenLogos((set) => new Set(set).add(entry.id))}
      />
    ) : (
      <span
        className="mcp-logo provider-logo provider-logo--fallback"
        style={{ width: 32, height: 32 }}
        aria-hidden="true"
      >
        {initials(entry.displayName)}
      </span>
    );

  const catalogList = (
    <section className="mcp-section" aria-label="Hosted OAuth Servers">
      <header className="mcp-section__header">
        <h4>Hosted OAuth Servers</h4>
        <p>Connect commonly used hosted MCP servers with the browser OAuth flow.</p>
      </header>
      <ul className="mcp-catalog">
        {catalog.map((entry) => {
          const configured = configuredServerFor(entry, servers);
          return (
            <li key={entry.id} className="mcp-entry" data-mcp-entry={entry.id}>
              <div className="mcp-entry__top">
                {logo(entry)}
                <div className="mcp-entry__title">
                  <strong>{entry.displayName}</strong>
                  <span className="mcp-category">{entry.category}</span>
                </div>
                {configured && (
                  <span className={configured.enabled !== false ? 'provider-badge is-on' : 'provider-badge'}>
                    {isOAuthConnected(configured) ? 'Connected' : 'Configured'}
                  </span>
                )}
              </div>
              <p className="mcp-entry__description">{entry.description}</p>
              <Button size="sm" onClick={() => openForm(configured, entry)}>
                {configured ? 'Edit' : 'Connect'}
              </Button>
            </li>
          );
        })}
      </ul>
    </section>
  );

  const configuredList = (
    <section className="mcp-section" aria-label="Configured Servers">
      <header className="mcp-section__header mcp-section__header--row">
        <div>
          <h4>Configured Servers</h4>
          <p>Servers listed here can be selected in workspace and agent context.</p>
        </div>
        <span className="settings-count">{servers.length}</span>
      </header>
      {servers.length === 0 ? (
        <p className="settings-note">No MCP servers configured yet.</p>
      ) : (
        <ul className="mcp-servers">
          {servers.map((server) => {
            const enabled = server.enabled !== false;
            const oauth = server.auth?.type === 'oauth';
            return (
              <li key={server.id} className="mcp-server" data-mcp-server={server.id}>
                <div className="mcp-server__text">
                  <div className="mcp-server__title">
                    <strong>{server.name}</strong>
                    <span className={enabled ? 'provider-badge is-on' : 'provider-badge'}>{enabled ? 'Enabled' : 'Disabled'}</span>
                    {oauth && (
                      <span className={isOAuthConnected(server) ? 'provider-badge is-on' : 'provider-badge is-warning'}>
                        {isOAuthConnected(server) ? 'OAuth' : 'Reconnect'}
                      </span>
                    )}
                  </div>
                  <div className="mcp-server__kind">
                    {server.transport?.type === 'http' ? `HTTP · ${authSummary(server.auth)}` : 'Stdio'}
                  </div>
                  <code className="mcp-server__target">{transportLine(server)}</code>
                </div>
                <div className="mcp-server__actions">
                  <Button size="sm" onClick={() => openForm(server, null)}>
                    Edit
                  </Button>
                  {oauth && (
                    <Button size="sm" disabled={disconnecting === server.id} onClick={() => void disconnect(server)}>
                      {disconnecting === server.id ? 'Disconnecting...' : 'Disconnect'}
                    </Button>
                  )}
                  <Button size="sm" className="button--danger-quiet" onClick={() => void remove(server)}>
                    Delete
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );

  return (
    <section className="settings-tab mcp-settings">
      <header className="settings-tab__header settings-tab__header--row">
        <div>
          <h3>MCP Servers</h3>
          <p>
            Register local or remote MCP servers once, then assign them explicitly to the agents that should be allowed
            to use them.
          </p>
        </div>
        <Button variant="primary" onClick={() => openForm(null, null)}>
          Add Custom
        </Button>
      </header>

      {error && (
        <div className="banner banner--error" role="alert">
          {error}
        </div>
      )}
      {loading ? (
        <p className="settings-loading">
          <span className="settings-spinner" aria-hidden="true" />
          Loading MCP servers...
        </p>
      ) : catalog.length > 0 ? (
        <>
          <Tabs<SubTab>
            label="MCP server lists"
            className="mcp-subtabs"
            idPrefix="mcp-lists"
            value={subTab}
            onChange={setSubTab}
            items={[
              { id: 'catalog', label: <>Catalog <span className="settings-count">{catalog.length}</span></> },
              { id: 'configured', label: <>Configured <span className="settings-count">{servers.length}</span></> },
            ]}
          />
          <div id="mcp-lists-panel" role="tabpanel" aria-labelledby={`mcp-lists-tab-${subTab}`}>
            {subTab === 'catalog' ? catalogList : configuredList}
          </div>
        </>
      ) : (
        configuredList
      )}

      <p className="settings-hint">
        OAuth credentials and bearer tokens are stored in the OS keyring. Config files keep only server definitions and
        secret references.
      </p>

      <McpServerFormModal
        isOpen={formOpen}
        onClose={closeForm}
        onSubmit={submit}
        onServerSaved={saved}
        server={formServer}
        catalogEntry={formEntry}
      />
    </section>
  );
}
