// The process's one MCP client manager: an entry for every MCP server of the
// global configuration, each keeping the connection and the tool list that
// were built from exactly that record. Start-up fills it once from the
// configuration it has just read; every configuration change of the MCP
// servers syncs it again. Nothing here contacts a server: connections are
// opened lazily by the MCP client.
//
// Threads: the manager lives in AppState behind an rt::AsyncMutex and every
// user holds that mutex for its whole operation.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "config/mcp_server.h"
#include "core/json.h"

namespace velk::mcp {

// An open client connection to one server (a stdio child with its running
// client, or a streamable-HTTP client). Its members come with the MCP client;
// dropping it will close the transport and end a stdio server's process.
struct ConnectedMcpServer {};

struct ManagedMcpServer {
  // Absent until the first successful connect.
  std::optional<ConnectedMcpServer> connection;
  // The record this entry (and so its connection) was built from.
  McpServerConfig config;
  // The server's tools as last listed; empty means not discovered yet. One
  // JSON value per tool until the MCP client brings its tool record.
  std::vector<Json> tools;
};

class McpClientManager {
 public:
  // Keyed by server id; iteration order means nothing.
  std::unordered_map<std::string, ManagedMcpServer> servers;

  // Rebuilds `servers` from the configuration's MCP server list. An entry
  // whose record is unchanged, field for field and times included, keeps its
  // connection and tools; any other listed server gets a fresh unconnected
  // entry; unlisted servers are dropped, and their connections with them.
  // With one id listed twice the later record wins, unconnected.
  void sync_from_config(const AppConfig& config);
};

}  // namespace velk::mcp
