// What the UI sees of a configured MCP server: its settings with every
// secret value withheld, and the state of its authorisation as the keyring
// shows it at that moment (nothing is cached). The bearer token, the OAuth
// client secret and tokens and the OAuth client id never appear; a secret
// entry shows at most the last four characters of its stored value.
//
// Threads: building a view reads the keyring (one read per referenced
// secret entry, one for a bearer server, two for an OAuth server), which
// blocks on D-Bus: build views on the blocking pool. It never fails: a
// keyring problem reads as the negative answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/mcp_server.h"
#include "core/codec.h"

namespace velk::mcp {

struct McpEnvVarResponse {
  std::string key;
  std::optional<std::string> value;  // plain entries only
  bool secret = false;
  std::optional<std::string> hint;
  VELK_RECORD(McpEnvVarResponse, required("key", &T::key),
              optional("value", &T::value).written_as_null(), required("secret", &T::secret),
              optional("hint", &T::hint).written_as_null());
};

namespace mcp_transport_response {
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<McpEnvVarResponse> env;
  VELK_RECORD(Stdio, required("command", &T::command), required("args", &T::args),
              required("env", &T::env));
};
struct Http {
  std::string url;
  std::vector<McpEnvVarResponse> headers;
  VELK_RECORD(Http, required("url", &T::url), required("headers", &T::headers));
};
}  // namespace mcp_transport_response

using McpTransportResponse =
    std::variant<mcp_transport_response::Stdio, mcp_transport_response::Http>;

namespace mcp_auth_response {
struct None {
  VELK_RECORD(None);
};
struct BearerToken {
  bool has_secret = false;
  VELK_RECORD(BearerToken, required("has_secret", &T::has_secret));
};
struct OAuth {
  bool connected = false;
  bool needs_login = true;
  std::optional<std::string> authorization_server_issuer;
  std::vector<std::string> scopes;
  bool client_id_configured = false;
  bool client_secret_configured = false;
  std::optional<std::string> client_metadata_url;
  std::optional<std::string> last_error;
  VELK_RECORD(
      OAuth, required("connected", &T::connected), required("needs_login", &T::needs_login),
      optional("authorization_server_issuer", &T::authorization_server_issuer).written_as_null(),
      required("scopes", &T::scopes), required("client_id_configured", &T::client_id_configured),
      required("client_secret_configured", &T::client_secret_configured),
      optional("client_metadata_url", &T::client_metadata_url).written_as_null(),
      optional("last_error", &T::last_error).written_as_null());
};
}  // namespace mcp_auth_response

using McpServerAuthResponse =
    std::variant<mcp_auth_response::None, mcp_auth_response::BearerToken, mcp_auth_response::OAuth>;

struct McpServerResponse {
  std::string id;
  std::string name;
  bool enabled = true;
  McpTransportResponse transport;
  McpServerAuthResponse auth;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> warning;  // left out entirely when absent

  // The view of a stored record, with no warning.
  static McpServerResponse from_config(McpServerConfig config);

  VELK_RECORD(McpServerResponse, required("id", &T::id), required("name", &T::name),
              required("enabled", &T::enabled), required("transport", &T::transport),
              required("auth", &T::auth), required("createdAt", &T::created_at),
              required("updatedAt", &T::updated_at), optional("warning", &T::warning));
};

McpEnvVarResponse env_var_response(McpEnvVar var);

}  // namespace velk::mcp

template <>
struct velk::json::Tagged<velk::mcp::McpTransportResponse> {
  static constexpr std::string_view name = "McpTransportResponse";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"stdio", "http"};
  static constexpr std::array<std::string_view, 2> variants = {"Stdio", "Http"};
};

template <>
struct velk::json::Tagged<velk::mcp::McpServerAuthResponse> {
  static constexpr std::string_view name = "McpServerAuthResponse";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags = {"none", "bearer_token", "oauth"};
  static constexpr std::array<std::string_view, 3> variants = {"None", "BearerToken", "OAuth"};
};
