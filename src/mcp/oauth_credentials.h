// One MCP server's OAuth credentials in the keyring: the client id that
// obtained them, the authorization server's token response, the granted
// scopes and when the token arrived, kept as one compact JSON text in the
// account the server's `credential_ref` names. The store keeps no copy:
// every load reads the keyring, every save replaces the account's text, so
// any number of stores may stand for one account (the keyring keeps the
// last save).
//
// Threads: the keyring calls block on D-Bus. `load_sync` and the helpers
// are for the blocking pool; the asynchronous operations hand their keyring
// call to it themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/json.h"

namespace velk::mcp {

// An OAuth failure of the kind the MCP client reports as internal.
struct McpOAuthError {
  std::string message;
  // "Internal error: {message}".
  std::string text() const;
};

// The token response of RFC 6749 section 5.1. Members the server added
// beyond these are kept in `extra` and written back after them, unchanged.
struct OAuthTokenResponse {
  std::string access_token;
  std::string token_type;  // "bearer", "mac" or the server's own word
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;  // space-separated
  Json extra = Json::object();

  bool operator==(const OAuthTokenResponse&) const = default;
};

struct StoredOAuthCredentials {
  std::string client_id;
  std::optional<OAuthTokenResponse> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::int64_t> token_received_at;  // Unix seconds

  bool operator==(const StoredOAuthCredentials&) const = default;
  // Written with every member, null where absent; read with only
  // `client_id` required. Other top-level members are ignored.
  VELK_RECORD(StoredOAuthCredentials, required("client_id", &T::client_id),
              optional("token_response", &T::token_response).written_as_null(),
              defaulted("granted_scopes", &T::granted_scopes),
              optional("token_received_at", &T::token_received_at).written_as_null());
};

class McpOAuthCredentialStore {
 public:
  explicit McpOAuthCredentialStore(std::string credential_ref)
      : credential_ref_(std::move(credential_ref)) {}
  const std::string& credential_ref() const { return credential_ref_; }

  // Nothing when the account holds nothing; "Invalid stored OAuth
  // credentials: {}" for a text that is not a record; the keyring's text.
  std::expected<std::optional<StoredOAuthCredentials>, McpOAuthError> load_sync() const;

  boost::asio::awaitable<std::expected<std::optional<StoredOAuthCredentials>, McpOAuthError>> load()
      const;
  // "Failed to serialize OAuth credentials: {}", or the keyring's text.
  boost::asio::awaitable<std::expected<void, McpOAuthError>> save(
      StoredOAuthCredentials credentials) const;
  // An account that does not exist counts as cleared.
  boost::asio::awaitable<std::expected<void, McpOAuthError>> clear() const;

  // The compact text a save writes.
  static std::expected<std::string, McpOAuthError> serialize(
      const StoredOAuthCredentials& credentials);

 private:
  std::string credential_ref_;
};

// Clears the credential record, then the client secret: "Failed to clear
// MCP OAuth credentials: {}" (the client secret is then left) or "Failed to
// clear MCP OAuth client secret: {}".
std::expected<void, std::string> clear_oauth_secrets(std::string_view server_id,
                                                     std::string_view credential_ref);

// A record with a token response is stored; every failure answers false.
bool has_stored_oauth_credentials(std::string_view credential_ref);
// The client secret account holds a non-blank text; failures answer false.
bool has_stored_oauth_client_secret(std::string_view server_id);

}  // namespace velk::mcp

template <>
struct velk::json::Codec<velk::mcp::OAuthTokenResponse> {
  static Result<velk::mcp::OAuthTokenResponse> read(const Json& v, Decoder& d);
  static Json write(const velk::mcp::OAuthTokenResponse& v);
};
