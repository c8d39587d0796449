// The OAuth 2.0 client side of MCP authorization: metadata discovery
// (RFC 9728 protected-resource metadata, RFC 8414 and OpenID Connect
// authorization-server metadata), client ID metadata documents, dynamic
// client registration (RFC 7591), the authorization-code request with PKCE
// S256 and "resource" (RFC 7636, RFC 8707), the code exchange and the
// refresh of stored tokens (RFC 6749). Credentials are never kept here:
// every load and save goes through the manager's credential store.
//
// Every endpoint this client talks to, or sends a browser to, must be
// https, or http on this machine: metadata naming another is refused
// before anything is sent to it.
//
// Threads: a manager is used by one task at a time while a login is
// built and finished; once it serves a connection, `authorization_header`
// may be called from several requests at once and serialises itself, so a
// refresh token is spent once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "mcp/oauth_credentials.h"

namespace velk::mcp::oauth {

// Sent as "MCP-Protocol-Version" with every discovery request.
inline constexpr std::string_view kDiscoveryProtocolVersion = "2024-11-05";
// A token with this many seconds or fewer left is renewed before use.
inline constexpr std::int64_t kRefreshMargin = 29;

// The texts of the error kinds.
std::string http_error(std::string_view detail);
std::string oauth_error(std::string_view detail);
std::string metadata_error(std::string_view detail);
std::string registration_error(std::string_view detail);
inline constexpr std::string_view kAuthorizationRequired = "OAuth authorization required";
inline constexpr std::string_view kNoAuthorizationSupport = "No authorization support detected";

struct OAuthClientSettings {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct AuthorizationRequest {
  std::string url;
  std::string state;
};

// Seconds left of a token, never below zero; nothing when the record says
// neither its lifetime nor when it arrived.
std::optional<std::int64_t> remaining_lifetime(const StoredOAuthCredentials& credentials,
                                               std::int64_t now);

class AuthorizationManager {
 public:
  // "HTTP error: ..." when `server_url` does not parse.
  static std::expected<std::shared_ptr<AuthorizationManager>, std::string> create(
      std::string server_url);

  void set_credential_store(McpOAuthCredentialStore store) { store_ = std::move(store); }

  // The authorization-server metadata; "No authorization support detected"
  // when nothing is found.
  boost::asio::awaitable<std::expected<Json, std::string>> discover_metadata() const;
  // "Metadata error: ..." when an endpoint is neither https nor on this
  // machine, or a required one is missing.
  std::expected<void, std::string> set_metadata(Json metadata);
  const Json& metadata() const { return metadata_; }

  std::expected<void, std::string> configure_client(OAuthClientSettings settings);
  const std::optional<OAuthClientSettings>& client() const { return client_; }

  // A fresh state and PKCE verifier are remembered for the exchange.
  std::expected<AuthorizationRequest, std::string> authorization_url(
      const std::vector<std::string>& scopes);

  // Without a configured client: the client metadata URL as client id when
  // the server supports such documents, a dynamic registration otherwise;
  // then the authorization URL.
  boost::asio::awaitable<std::expected<AuthorizationRequest, std::string>> start_session(
      std::vector<std::string> scopes, std::string redirect_uri, std::string client_name,
      std::string client_metadata_url);

  // Trades the code issued under `state` for tokens and saves them.
  boost::asio::awaitable<std::expected<void, std::string>> exchange_code(std::string code,
                                                                         std::string state);

  // "Bearer <token>", renewed first when it is nearly expired; "OAuth
  // authorization required" when there is none or it cannot be renewed.
  boost::asio::awaitable<std::expected<std::string, std::string>> authorization_header();

  explicit AuthorizationManager(std::string server_url) : server_url_(std::move(server_url)) {}

 private:
  boost::asio::awaitable<std::expected<Json, std::string>> token_request(
      std::vector<std::pair<std::string, std::string>> form) const;

  std::string server_url_;
  McpOAuthCredentialStore store_{""};
  Json metadata_ = Json::object();
  std::optional<OAuthClientSettings> client_;
  std::map<std::string, std::string> verifiers_;  // state -> PKCE verifier
  std::shared_ptr<rt::AsyncMutex> refresh_lock_ = std::make_shared<rt::AsyncMutex>();
};

// What a login carries from its authorization URL to its code exchange.
struct AuthorizationSession {
  std::shared_ptr<AuthorizationManager> manager;
  std::string authorization_url;
  std::string state;
  std::string redirect_uri;
};

}  // namespace velk::mcp::oauth
