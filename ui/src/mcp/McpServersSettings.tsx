// The MCP Servers tab: hosted servers from the built-in catalogue and the
// configured servers, added, edited, disconnected and deleted. The lists
// change only by the results of the tab's own calls; every change is told
// to the rest of the UI with `mcp-servers-changed`.
import { useState } from 'react';

import { Button } from '../components/Button';
import { Tabs } from '../components/Tabs';
import { McpCatalogList, McpConfiguredList } from './McpServerLists';
import { McpServerFormModal } from './McpServerFormModal';
import { useMcpServers } from './useMcpServers';
import './McpSettings.css';

export { MCP_SERVERS_CHANGED } from './useMcpServers';

type SubTab = 'catalog' | 'configured';

export function McpServersSettings() {
  const mcp = useMcpServers();
  const { servers, catalog, loading, error } = mcp;
  const [subTab, setSubTab] = useState<SubTab>('catalog');
  // A logo that failed once stays initials while the tab lives.
  const [brokenLogos, setBrokenLogos] = useState<ReadonlySet<string>>(new Set());

  const configuredList = (
    <McpConfiguredList
      servers={servers}
      disconnecting={mcp.disconnecting}
      onEdit={(server) => mcp.openForm(server, null)}
      onDisconnect={(server) => void mcp.disconnect(server)}
      onRemove={(server) => void mcp.remove(server)}
    />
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
        <Button variant="primary" onClick={() => mcp.openForm(null, null)}>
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
            {subTab === 'catalog' ? (
              <McpCatalogList
                catalog={catalog}
                servers={servers}
                brokenLogos={brokenLogos}
                onLogoError={(id) => setBrokenLogos((set) => new Set(set).add(id))}
                onOpen={mcp.openForm}
              />
            ) : (
              configuredList
            )}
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
        isOpen={mcp.formOpen}
        onClose={mcp.closeForm}
        onSubmit={mcp.submit}
        onServerSaved={mcp.saved}
        server={mcp.formServer}
        catalogEntry={mcp.formEntry}
      />
    </section>
  );
}
