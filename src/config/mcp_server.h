// The configured external MCP servers, as the global configuration stores
// them. These records use snake_case keys, except `secretRef` of an
// environment or header entry. They never hold a secret: where a server
// needs one, the record names a keyring entry of the MCP secret store.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec.h"

namespace velk {

// One environment variable of a child program, or one extra HTTP header.
// A stored secret entry has `secret_ref` and no `value`; a plain one the
// reverse.
struct McpEnvVar {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> secret_ref;
  bool secret = false;

  bool operator==(const McpEnvVar&) const = default;
  VELK_RECORD(McpEnvVar, required("key", &T::key), optional("value", &T::value),
              optional("secretRef", &T::secret_ref), defaulted("secret", &T::secret));
};

namespace mcp_transport {
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<McpEnvVar> env;
  bool operator==(const Stdio&) const = default;
  VELK_RECORD(Stdio, required("command", &T::command), defaulted("args", &T::args),
              defaulted("env", &T::env));
};
struct Http {
  std::string url;
  std::vector<McpEnvVar> headers;  // `key` is the header name
  bool operator==(const Http&) const = default;
  VELK_RECORD(Http, required("url", &T::url), defaulted("headers", &T::headers));
};
}  // namespace mcp_transport

using McpServerTransport = std::variant<mcp_transport::Stdio, mcp_transport::Http>;

namespace mcp_auth {
struct None {
  bool operator==(const None&) const = default;
  VELK_RECORD(None);
};
struct BearerToken {
  std::string secret_ref;
  bool operator==(const BearerToken&) const = default;
  VELK_RECORD(BearerToken, required("secret_ref", &T::secret_ref));
};
struct OAuth {
  std::string credential_ref;
  std::optional<std::string> authorization_server_issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> client_metadata_url;
  std::vector<std::string> scopes;
  bool operator==(const OAuth&) const = default;
  VELK_RECORD(OAuth, required("credential_ref", &T::credential_ref),
              optional("authorization_server_issuer", &T::authorization_server_issuer),
              optional("client_id", &T::client_id),
              optional("client_metadata_url", &T::client_metadata_url),
              defaulted("scopes", &T::scopes));
};
}  // namespace mcp_auth

using McpServerAuth = std::variant<mcp_auth::None, mcp_auth::BearerToken, mcp_auth::OAuth>;

struct McpServerConfig {
  std::string id;
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuth auth;      // None unless set
  std::string created_at;  // RFC 3339 text, kept as read
  std::string updated_at;

  // A new enabled server without authorisation: a fresh id, and both times
  // the same text of the current time.
  static McpServerConfig create(std::string name, McpServerTransport transport);

  // The MCP client keeps a live connection only while its record compares
  // equal field for field, the times included.
  bool operator==(const McpServerConfig&) const = default;
  VELK_RECORD(McpServerConfig, required("id", &T::id), required("name", &T::name),
              defaulted("enabled", &T::enabled), required("transport", &T::transport),
              defaulted("auth", &T::auth), required("created_at", &T::created_at),
              required("updated_at", &T::updated_at));
};

}  // namespace velk

template <>
struct velk::json::Tagged<velk::McpServerTransport> {
  static constexpr std::string_view name = "McpServerTransport";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"stdio", "http"};
  static constexpr std::array<std::string_view, 2> variants = {"Stdio", "Http"};
};

template <>
struct velk::json::Tagged<velk::McpServerAuth> {
  static constexpr std::string_view name = "McpServerAuth";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags = {"none", "bearer_token", "oauth"};
  static constexpr std::array<std::string_view, 3> variants = {"None", "BearerToken", "OAuth"};
};
