// MCP OAuth logins that have been started and wait for their callback. The
// registry lives in AppState behind an rt::AsyncMutex.
#pragma once

#include <string>
#include <unordered_map>

namespace velk::mcp {

// One login in progress; filled by the OAuth login (the server it is for,
// its authorisation state, the callback listener).
struct PendingMcpOAuthLogin {};

struct McpOAuthSessionRegistry {
  // Keyed by login id.
  std::unordered_map<std::string, PendingMcpOAuthLogin> logins;
};

}  // namespace velk::mcp
