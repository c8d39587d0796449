// Where the secrets of a configured MCP server live, and how a create or an
// update moves them out of the request: bearer tokens, OAuth client secrets,
// the stored OAuth credentials and the values of secret environment
// variables and headers go to the keyring (service local.velk.mcp) under
// accounts named after the server id; the configuration keeps only the
// account name. A secret entry sent without a value keeps the account it
// already had.
//
// Clearing is never done here on the way: the functions that replace an
// authorisation or a transport collect what the new record no longer names
// in `SecretClears`, which the caller runs once the configuration that stops
// naming those entries is saved. A failed save so loses no secret.
//
// Threads: every function that takes the keyring blocks on D-Bus; call them
// on the blocking pool. No secret value reaches a log line or an error text.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/mcp_server.h"
#include "core/codec.h"

namespace velk::mcp {

// The client metadata document of an OAuth server that names none.
inline constexpr std::string_view DEFAULT_CLIENT_METADATA_URL =
    "https://velk.app/auth/client-metadata.json";

std::string bearer_account(std::string_view server_id);
std::string oauth_client_secret_account(std::string_view server_id);
std::string oauth_credentials_account(std::string_view server_id);
// "env" for a stdio server's variables, "header" for an HTTP server's headers.
std::string var_account(std::string_view server_id, std::string_view kind, std::string_view key);

// The authorisation a create or an update asks for, secrets in clear.
namespace mcp_auth_request {
struct None {
  VELK_RECORD(None);
};
struct BearerToken {
  std::optional<std::string> token;
  VELK_RECORD(BearerToken, optional("token", &T::token));
};
struct OAuth {
  std::vector<std::string> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_metadata_url;
  VELK_RECORD(OAuth, defaulted("scopes", &T::scopes), optional("client_id", &T::client_id),
              optional("client_secret", &T::client_secret),
              optional("client_metadata_url", &T::client_metadata_url));
};
}  // namespace mcp_auth_request

using McpServerAuthRequest =
    std::variant<mcp_auth_request::None, mcp_auth_request::BearerToken, mcp_auth_request::OAuth>;

// Keyring entries a change stopped naming, cleared by `run` after its save.
struct SecretClears {
  // Whole authorisations (clear_auth_secret).
  std::vector<std::pair<std::string, McpServerAuth>> auths;
  // Single accounts of transport entries.
  std::vector<std::string> accounts;

  // Clears everything; a failure is logged (no secret in it) and the rest
  // is still tried, since the saved configuration no longer names them.
  void run() const;
};

// The entries to store: plain ones unchanged; secret ones with a value
// written to "mcp-server::{id}::{kind}::{key}" (value kept exactly, blanks
// included) and stored as that reference; secret ones without a value take
// the reference of the first prior secret entry of the same key. A secret
// entry with neither is refused before anything is written ("Secret `{}`
// has no value and none is stored yet."); a failed write stops with "Failed
// to store MCP secret `{}`: {}" (earlier writes of the call stay).
std::expected<std::vector<McpEnvVar>, std::string> materialize_secret_vars(
    std::string_view server_id, std::string_view kind, const std::vector<McpEnvVar>& requested,
    std::span<const McpEnvVar> prior);

// The same over a transport's list; prior entries come only from a prior
// transport of the same kind.
std::expected<McpServerTransport, std::string> materialize_transport_secrets(
    std::string_view server_id, const McpServerTransport& requested,
    const McpServerTransport* prior);

std::expected<McpServerAuth, std::string> build_auth_for_new_server(
    std::string_view server_id, const McpServerAuthRequest& request);

// The authorisation that replaces `existing.auth`; what it stops naming is
// added to `clears`.
std::expected<McpServerAuth, std::string> build_auth_for_existing_server(
    const McpServerConfig& existing, const McpServerAuthRequest& request, SecretClears& clears);

std::expected<void, std::string> clear_auth_secret(std::string_view server_id,
                                                   const McpServerAuth& auth);
// Nothing when both are oauth with the same credential reference.
std::expected<void, std::string> clear_auth_secret_if_replaced(std::string_view server_id,
                                                               const McpServerAuth& old_auth,
                                                               const McpServerAuth& new_auth);

// The references of the transport's secret entries, in list order, repeats
// included.
std::vector<std::string> transport_secret_refs(const McpServerTransport& transport);
// The references of `old_transport` that `new_transport` does not name.
std::vector<std::string> orphaned_transport_secret_refs(const McpServerTransport& old_transport,
                                                        const McpServerTransport& new_transport);
// Failures are dropped.
void clear_transport_secrets(const McpServerTransport& transport);
void clear_orphaned_transport_secrets(const McpServerTransport& old_transport,
                                      const McpServerTransport& new_transport);

// Each scope trimmed, blank ones dropped; order and repeats kept.
std::vector<std::string> sanitize_scopes(const std::vector<std::string>& scopes);

}  // namespace velk::mcp

template <>
struct velk::json::Tagged<velk::mcp::McpServerAuthRequest> {
  static constexpr std::string_view name = "McpServerAuthRequest";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags = {"none", "bearer_token", "oauth"};
  static constexpr std::array<std::string_view, 3> variants = {"None", "BearerToken", "OAuth"};
};
