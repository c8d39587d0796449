// MCP OAuth logins that have been started and wait for their callback. The
// registry lives in the application state behind an rt::AsyncMutex, held only to insert,
// take or cancel one entry, never across a wait.
//
// A pending login owns its callback listener and its authorization session
// (the PKCE verifier and state live only there): dropping the entry stops
// the listener, so its port refuses connections. A login lives at most
// `oauth_login_lifetime()` (10 minutes) from its start; then it expires,
// whether or not anybody waits for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/mcp_server.h"
#include "core/runtime.h"
#include "mcp/oauth_callback.h"
#include "mcp/oauth_client.h"

namespace velk::mcp {

// The server fields a finished login writes.
struct PendingMcpOAuthDraft {
  std::optional<std::string> existing_server_id;
  std::string server_id;
  std::string name;
  std::string url;
  std::vector<std::string> scopes;
  std::optional<std::string> client_metadata_url;
  std::optional<std::string> client_secret;
  bool enabled = true;
  // Headers typed for a new server, secret values still in clear; an
  // existing HTTP server keeps its own.
  std::vector<McpEnvVar> headers;
};

struct PendingMcpOAuthSession {
  std::string login_id;
  PendingMcpOAuthDraft draft;
  std::optional<std::string> authorization_server_issuer;
  oauth::AuthorizationSession authorization;
  McpOAuthCallbackListener listener;
  // When the login expires.
  std::chrono::steady_clock::time_point deadline;
};

struct McpOAuthSessionRegistry {
  // Keyed by login id.
  std::unordered_map<std::string, PendingMcpOAuthSession> sessions;

  // An entry under the same id is dropped; others are not touched.
  void insert(std::string login_id, PendingMcpOAuthSession session);
  std::optional<PendingMcpOAuthSession> take(const std::string& login_id);
  // Stops the login's listener and drops it; whether there was one.
  bool cancel(const std::string& login_id);
};

// 600 seconds; tests shorten it.
std::chrono::milliseconds oauth_login_lifetime();
void set_oauth_login_lifetime_for_testing(std::chrono::milliseconds lifetime);
// Under --automation only: VELK_TEST_MCP_OAUTH_LOGIN_LIFETIME_MS.
void honour_oauth_test_environment();

}  // namespace velk::mcp
