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
};

namespace mcp_transport {
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<McpEnvVar> env;
  bool operator==(const Stdio&) const = default;
};
struct Http {
  std::string url;
  std::vector<McpEnvVar> headers;  // `key` is the header name
  bool operator==(const Http&) const = default;
};
}  // namespace mcp_transport

using McpServerTransport = std::variant<mcp_transport::Stdio, mcp_transport::Http>;

namespace mcp_auth {
struct None {
  bool operator==(const None&) const = default;
};
struct BearerToken {
  std::string secret_ref;
  bool operator==(const BearerToken&) const = default;
};
struct OAuth {
  std::string credential_ref;
  std::optional<std::string> authorization_server_issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> client_metadata_url;
  std::vector<std::string> scopes;
  bool operator==(const OAuth&) const = default;
};
}  // namespace mcp_auth

using McpServerAuth = std::variant<mcp_auth::None, mcp_auth::BearerToken, mcp_auth::OAuth>;

struct McpServerConfig {
  std::string id;
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuth auth;  // None unless set
  std::string created_at;  // RFC 3339 text, kept as read
  std::string updated_at;

  // A new enabled server without authorisation: a fresh id, and both times
  // the same text of the current time.
  static McpServerConfig create(std::string name, McpServerTransport transport);

  // The MCP client keeps a live connection only while its record compares
  // equal field for field, the times included.
  bool operator==(const McpServerConfig&) const = default;
};

}  // namespace velk

template <>
struct velk::json::Record<velk::McpEnvVar> {
  static constexpr std::string_view name = "McpEnvVar";
  static constexpr auto fields = std::make_tuple(
      required("key", &velk::McpEnvVar::key), optional("value", &velk::McpEnvVar::value),
      optional("secretRef", &velk::McpEnvVar::secret_ref),
      defaulted("secret", &velk::McpEnvVar::secret));
};

template <>
struct velk::json::Record<velk::mcp_transport::Stdio> {
  using T = velk::mcp_transport::Stdio;
  static constexpr std::string_view name = "Stdio";
  static constexpr auto fields = std::make_tuple(
      required("command", &T::command), defaulted("args", &T::args), defaulted("env", &T::env));
};

template <>
struct velk::json::Record<velk::mcp_transport::Http> {
  using T = velk::mcp_transport::Http;
  static constexpr std::string_view name = "Http";
  static constexpr auto fields =
      std::make_tuple(required("url", &T::url), defaulted("headers", &T::headers));
};

template <>
struct velk::json::Tagged<velk::McpServerTransport> {
  static constexpr std::string_view name = "McpServerTransport";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> tags = {"stdio", "http"};
  static constexpr std::array<std::string_view, 2> variants = {"Stdio", "Http"};
};

template <>
struct velk::json::Record<velk::mcp_auth::None> {
  static constexpr std::string_view name = "None";
  static constexpr auto fields = std::make_tuple();
};

template <>
struct velk::json::Record<velk::mcp_auth::BearerToken> {
  static constexpr std::string_view name = "BearerToken";
  static constexpr auto fields =
      std::make_tuple(required("secret_ref", &velk::mcp_auth::BearerToken::secret_ref));
};

template <>
struct velk::json::Record<velk::mcp_auth::OAuth> {
  using T = velk::mcp_auth::OAuth;
  static constexpr std::string_view name = "OAuth";
  static constexpr auto fields = std::make_tuple(
      required("credential_ref", &T::credential_ref),
      optional("authorization_server_issuer", &T::authorization_server_issuer),
      optional("client_id", &T::client_id),
      optional("client_metadata_url", &T::client_metadata_url), defaulted("scopes", &T::scopes));
};

template <>
struct velk::json::Tagged<velk::McpServerAuth> {
  static constexpr std::string_view name = "McpServerAuth";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> tags = {"none", "bearer_token", "oauth"};
  static constexpr std::array<std::string_view, 3> variants = {"None", "BearerToken", "OAuth"};
};

template <>
struct velk::json::Record<velk::McpServerConfig> {
  using T = velk::McpServerConfig;
  static constexpr std::string_view name = "McpServerConfig";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), defaulted("enabled", &T::enabled),
      required("transport", &T::transport), defaulted("auth", &T::auth),
      required("created_at", &T::created_at), required("updated_at", &T::updated_at));
};
