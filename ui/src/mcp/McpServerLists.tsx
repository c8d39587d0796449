// The two lists of the MCP Servers tab: the hosted servers of the built-in
// catalogue, each connected or edited from its card, and the configured
// servers with their Edit, Disconnect and Delete.
import { Button } from '../components/Button';
import {
  authSummary,
  configuredServerFor,
  initials,
  isOAuthConnected,
  type McpCatalogEntry,
  type McpServer,
  transportLine,
} from './mcpModel';

interface McpCatalogListProps {
  catalog: McpCatalogEntry[];
  servers: McpServer[];
  // The entries whose logo failed to load, drawn as initials.
  brokenLogos: ReadonlySet<string>;
  onLogoError(entryId: string): void;
  onOpen(server: McpServer | null, entry: McpCatalogEntry): void;
}

export function McpCatalogList({ catalog, servers, brokenLogos, onLogoError, onOpen }: McpCatalogListProps) {
  const logo = (entry: McpCatalogEntry) =>
    entry.logoAsset && !brokenLogos.has(entry.id) ? (
      <img
        className="mcp-logo provider-logo"
        src={`/${entry.logoAsset}`}
        width={32}
        height={32}
        alt=""
        onError={() => onLogoError(entry.id)}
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

  return (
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
              <Button size="sm" onClick={() => onOpen(configured, entry)}>
                {configured ? 'Edit' : 'Connect'}
              </Button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

interface McpConfiguredListProps {
  servers: McpServer[];
  // The server whose OAuth disconnection is on its way.
  disconnecting: string | null;
  onEdit(server: McpServer): void;
  onDisconnect(server: McpServer): void;
  onRemove(server: McpServer): void;
}

export function McpConfiguredList({ servers, disconnecting, onEdit, onDisconnect, onRemove }: McpConfiguredListProps) {
  return (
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
                  <Button size="sm" onClick={() => onEdit(server)}>
                    Edit
                  </Button>
                  {oauth && (
                    <Button size="sm" disabled={disconnecting === server.id} onClick={() => onDisconnect(server)}>
                      {disconnecting === server.id ? 'Disconnecting...' : 'Disconnect'}
                    </Button>
                  )}
                  <Button size="sm" className="button--danger-quiet" onClick={() => onRemove(server)}>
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
}
