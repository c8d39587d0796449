// The MCP Servers tab's records and their changes: the configured servers
// and the catalogue, loaded once; the form's server or catalogue entry; and
// the saves, disconnections and deletions, whose results alone change the
// lists. Every change is told to the rest of the UI with
// `mcp-servers-changed`.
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
import { useTabLoad } from '../settings/useTabLoad';
import type { McpCatalogEntry, McpRequest, McpServer } from './mcpModel';

export const MCP_SERVERS_CHANGED = 'mcp-servers-changed';

const announce = () => window.dispatchEvent(new Event(MCP_SERVERS_CHANGED));

function upsert(list: McpServer[], server: McpServer): McpServer[] {
  const at = list.findIndex((s) => s.id === server.id);
  if (at < 0) return [...list, server];
  return list.map((s, i) => (i === at ? server : s));
}

export function useMcpServers() {
  const [servers, setServers] = useState<McpServer[]>([]);
  const [catalog, setCatalog] = useState<McpCatalogEntry[]>([]);
  const [formOpen, setFormOpen] = useState(false);
  const [formServer, setFormServer] = useState<McpServer | null>(null);
  const [formEntry, setFormEntry] = useState<McpCatalogEntry | null>(null);
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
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

  return {
    servers,
    catalog,
    loading,
    error,
    formOpen,
    formServer,
    formEntry,
    disconnecting,
    openForm,
    closeForm,
    saved,
    submit,
    remove,
    disconnect,
  };
}
