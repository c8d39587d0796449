// What the program asks of the OAuth client for an MCP server: the
// authorization session a login starts with (which client, under which
// name, scopes and redirect URI, bound to which keyring account), and the
// authorization manager a connection to an OAuth server carries its tokens
// with. Nothing here writes the keyring or the configuration; the code
// exchange of a finished login and the refreshes of a connection do,
// through the credential store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/mcp_server.h"
#include "mcp/oauth_client.h"

namespace velk::mcp {

// The client name of dynamic registrations.
inline constexpr std::string_view kOAuthClientName = "VELK";
// The redirect URI a connection's client is configured with; no
// authorization request is ever made with it.
inline constexpr std::string_view kRuntimeRedirectUri = "http://127.0.0.1/oauth/mcp/callback";

struct BuiltAuthorizationSession {
  oauth::AuthorizationSession session;
  std::optional<std::string> issuer;  // of the discovered metadata
};

// Error texts: "Failed to initialize OAuth manager: {}", "OAuth discovery
// failed: {}", "Failed to configure OAuth client: {}", "Failed to build
// OAuth authorization URL: {}", "Failed to prepare OAuth authorization: {}".
boost::asio::awaitable<std::expected<BuiltAuthorizationSession, std::string>>
build_authorization_session(std::string credential_ref, std::string server_url,
                            std::vector<std::string> scopes, std::string redirect_uri,
                            std::optional<std::string> client_id,
                            std::optional<std::string> client_secret,
                            std::optional<std::string> client_metadata_url);

// The manager of one connection to an OAuth server; reads the keyring.
boost::asio::awaitable<std::expected<std::shared_ptr<oauth::AuthorizationManager>, std::string>>
runtime_auth_manager_for_server(McpServerConfig config);

}  // namespace velk::mcp
