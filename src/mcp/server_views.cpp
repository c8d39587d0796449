/*
 * Builds the UI's answer for one stored server record, moving its strings out of the copy it is
 * given. from_config is the entry point: it hands the authorisation to auth_response and each
 * environment variable or header to env_var_response. Both turn what the keyring holds into flags
 * or a short hint, so a view is only as fresh as the call that built it.
 */
#include "mcp/server_views.h"

#include <utility>

#include "config/text.h"
#include "keyring/secrets.h"
#include "mcp/oauth_credentials.h"

namespace velk::mcp {

namespace {

// The stored secret when it is there and not blank; a keyring error reads
// as nothing.
std::optional<std::string> readable_view_secret(std::string_view account) {
  auto stored = keyring::McpSecretStorage().get_secret(account);
  // Two layers are tested in turn, a failed keyring call and then an absent entry; each
  // dereference relies on the test before it.
  if (!stored || !*stored || config::trim_white_space(**stored).empty()) return std::nullopt;
  return std::move(**stored);
}

std::vector<McpEnvVarResponse> env_var_responses(std::vector<McpEnvVar> vars) {
  std::vector<McpEnvVarResponse> out;
  out.reserve(vars.size());
  for (auto& var : vars) out.push_back(env_var_response(std::move(var)));
  return out;
}

McpServerAuthResponse auth_response(const std::string& server_id, const McpServerAuth& auth) {
  if (const auto* bearer = std::get_if<mcp_auth::BearerToken>(&auth))
    return mcp_auth_response::BearerToken{readable_view_secret(bearer->secret_ref).has_value()};
  if (const auto* oauth = std::get_if<mcp_auth::OAuth>(&auth)) {
    mcp_auth_response::OAuth out;
    out.connected = has_stored_oauth_credentials(oauth->credential_ref);
    out.needs_login = !out.connected;
    out.authorization_server_issuer = oauth->authorization_server_issuer;
    out.scopes = oauth->scopes;
    out.client_id_configured = oauth->client_id.has_value();
    // Looked up by the server's id, while the tokens above go by the record's credential_ref.
    out.client_secret_configured = has_stored_oauth_client_secret(server_id);
    out.client_metadata_url = oauth->client_metadata_url;
    return out;
  }
  return mcp_auth_response::None{};
}

}  // namespace

McpEnvVarResponse env_var_response(McpEnvVar var) {
  McpEnvVarResponse out;
  out.key = std::move(var.key);
  out.secret = var.secret;
  if (!var.secret) {
    out.value = std::move(var.value);
    return out;
  }
  // A secret entry never fills `value`, even if the record carries one; without a readable secret
  // the hint stays empty too.
  if (var.secret_ref)
    if (auto stored = readable_view_secret(*var.secret_ref))
      out.hint = keyring::secret_hint(*stored);
  return out;
}

McpServerResponse McpServerResponse::from_config(McpServerConfig config) {
  McpServerResponse out;
  // Must come before the id is moved out below, since the client secret is looked up by it.
  out.auth = auth_response(config.id, config.auth);
  out.id = std::move(config.id);
  out.name = std::move(config.name);
  out.enabled = config.enabled;
  if (auto* stdio = std::get_if<mcp_transport::Stdio>(&config.transport)) {
    out.transport = mcp_transport_response::Stdio{.command = std::move(stdio->command),
                                                  .args = std::move(stdio->args),
                                                  .env = env_var_responses(std::move(stdio->env))};
  } else {
    // std::get throws for anything but Http, so a further transport kind needs its own branch
    // before this.
    auto& http = std::get<mcp_transport::Http>(config.transport);
    out.transport = mcp_transport_response::Http{
        .url = std::move(http.url), .headers = env_var_responses(std::move(http.headers))};
  }
  out.created_at = std::move(config.created_at);
  out.updated_at = std::move(config.updated_at);
  return out;
}

}  // namespace velk::mcp
