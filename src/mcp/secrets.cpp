/*
 * Turns requested authorisations and transports into records that name keyring accounts, and works
 * out which accounts a change leaves behind. New account names are built from the server id, so
 * storing a secret again for the same id, kind and key writes to the same account. The cleanup
 * side therefore compares old and new references by name, since an account that is still named
 * must not be cleared. Secret values are written while the new record is being built, before the
 * caller has anything to save.
 */
#include "mcp/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "config/text.h"
#include "core/log.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "mcp/oauth_credentials.h"

namespace velk::mcp {

namespace {

constexpr std::string_view kMcpSecretsTarget = "velk_lib::mcp::secrets";

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> trimmed_secret_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = config::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<void, std::string> store_secret(std::string_view account, std::string_view value,
                                              std::string_view failure) {
  // The failure text is passed as an argument to "{}", not as the format itself, so braces in it
  // would be printed as they are.
  VELK_TRY_VOID_FMT(keyring::McpSecretStorage().set_secret(account, value), "{}", failure);
  return {};
}

constexpr std::string_view kBearerStoreFailure = "Failed to store MCP server credential";
constexpr std::string_view kClientSecretStoreFailure = "Failed to store MCP OAuth client secret";

// An empty string counts as no value, so sending back an empty secret field keeps the stored one.
// Blanks alone do count as a value, since nothing is trimmed here.
bool has_secret_value(const McpEnvVar& var) { return var.value && !var.value->empty(); }

// Prior entries without a reference are passed over, so a later entry of the same key can still
// match. The result points into prior and is good only as long as that list lives.
const McpEnvVar* prior_secret_of(std::span<const McpEnvVar> prior, std::string_view key) {
  for (const auto& p : prior)
    if (p.secret && p.key == key && p.secret_ref) return &p;
  return nullptr;
}

const std::vector<McpEnvVar>& transport_entries(const McpServerTransport& transport) {
  if (const auto* stdio = std::get_if<mcp_transport::Stdio>(&transport)) return stdio->env;
  // Whatever is not Stdio is taken to be Http; a further alternative in the variant would make
  // this get throw std::bad_variant_access.
  return std::get<mcp_transport::Http>(transport).headers;
}

}  // namespace

std::string bearer_account(std::string_view server_id) {
  return fmt::format("mcp-server::{}::bearer", server_id);
}
std::string oauth_client_secret_account(std::string_view server_id) {
  return fmt::format("mcp-server::{}::oauth-client-secret", server_id);
}
std::string oauth_credentials_account(std::string_view server_id) {
  return fmt::format("mcp-server::{}::oauth-credentials", server_id);
}
// Id "s1", kind "env" and key "TOKEN" give "mcp-server::s1::env::TOKEN". The kind keeps a variable
// and a header with the same key in separate accounts.
std::string var_account(std::string_view server_id, std::string_view kind, std::string_view key) {
  return fmt::format("mcp-server::{}::{}::{}", server_id, kind, key);
}

void SecretClears::run() const {
  for (const auto& [id, auth] : auths) {
    if (auto cleared = clear_auth_secret(id, auth); !cleared)
      log::warn(kMcpSecretsTarget, "Failed to clear a replaced MCP server credential",
                {log::kv("server_id", id), log::kv("error", cleared.error())});
  }
  const keyring::McpSecretStorage storage;
  for (const auto& account : accounts) {
    if (auto cleared = storage.clear_secret(account); !cleared)
      log::warn(kMcpSecretsTarget, "Failed to clear an orphaned MCP secret",
                {log::kv("account", account), log::kv("error", cleared.error().text())});
  }
}

std::expected<std::vector<McpEnvVar>, std::string> materialize_secret_vars(
    std::string_view server_id, std::string_view kind, const std::vector<McpEnvVar>& requested,
    std::span<const McpEnvVar> prior) {
  // A secret the user never gave must not vanish while the command reports
  // success: refuse before anything is written.
  for (const auto& var : requested)
    if (var.secret && !has_secret_value(var) && !prior_secret_of(prior, var.key))
      return std::unexpected(
          fmt::format("Secret `{}` has no value and none is stored yet.", var.key));

  std::vector<McpEnvVar> out;
  out.reserve(requested.size());
  for (const auto& var : requested) {
    if (!var.secret) {
      // A plain entry names no reference, so when a secret entry becomes plain its old account
      // turns up in the orphan check.
      out.push_back(McpEnvVar{
          .key = var.key, .value = var.value, .secret_ref = std::nullopt, .secret = false});
      continue;
    }
    if (has_secret_value(var)) {
      // The account follows from id, kind and key even when the prior entry named a different one;
      // that older reference then counts as orphaned.
      std::string account = var_account(server_id, kind, var.key);
      VELK_TRY_VOID_FMT(keyring::McpSecretStorage().set_secret(account, *var.value),
                        "Failed to store MCP secret `{}`", var.key);
      out.push_back(McpEnvVar{
          .key = var.key, .value = std::nullopt, .secret_ref = std::move(account), .secret = true});
      continue;
    }
    // Not null here: the loop at the top refused each secret entry that has neither a value nor a
    // prior reference.
    const McpEnvVar* kept = prior_secret_of(prior, var.key);
    out.push_back(McpEnvVar{
        .key = var.key, .value = std::nullopt, .secret_ref = kept->secret_ref, .secret = true});
  }
  return out;
}

std::expected<McpServerTransport, std::string> materialize_transport_secrets(
    std::string_view server_id, const McpServerTransport& requested,
    const McpServerTransport* prior) {
  if (const auto* stdio = std::get_if<mcp_transport::Stdio>(&requested)) {
    std::span<const McpEnvVar> before;
    // A prior transport of the other kind leaves the span empty, so after a switch from HTTP to
    // stdio a secret variable needs its value again, even if a header had the same key.
    if (const auto* p = prior ? std::get_if<mcp_transport::Stdio>(prior) : nullptr) before = p->env;
    VELK_TRY(auto env, materialize_secret_vars(server_id, "env", stdio->env, before));
    return mcp_transport::Stdio{
        .command = stdio->command, .args = stdio->args, .env = std::move(env)};
  }
  const auto& http = std::get<mcp_transport::Http>(requested);
  std::span<const McpEnvVar> before;
  if (const auto* p = prior ? std::get_if<mcp_transport::Http>(prior) : nullptr)
    before = p->headers;
  VELK_TRY(auto headers, materialize_secret_vars(server_id, "header", http.headers, before));
  return mcp_transport::Http{.url = http.url, .headers = std::move(headers)};
}

std::expected<McpServerAuth, std::string> build_auth_for_new_server(
    std::string_view server_id, const McpServerAuthRequest& request) {
  if (std::holds_alternative<mcp_auth_request::None>(request)) return mcp_auth::None{};
  if (const auto* bearer = std::get_if<mcp_auth_request::BearerToken>(&request)) {
    auto token = trimmed_secret_text(bearer->token);
    if (!token)
      return std::unexpected(std::string("Bearer token is required for bearer_token auth"));
    std::string account = bearer_account(server_id);
    VELK_TRY_VOID(store_secret(account, *token, kBearerStoreFailure));
    return mcp_auth::BearerToken{std::move(account)};
  }
  const auto& oauth = std::get<mcp_auth_request::OAuth>(request);
  // The record built below is given no reference to the client secret; its account name can be
  // rebuilt from the server id alone.
  if (auto secret = trimmed_secret_text(oauth.client_secret))
    VELK_TRY_VOID(
        store_secret(oauth_client_secret_account(server_id), *secret, kClientSecretStoreFailure));
  mcp_auth::OAuth out;
  // This only names the account; no credentials are written to it here.
  out.credential_ref = oauth_credentials_account(server_id);
  out.client_id = trimmed_secret_text(oauth.client_id);
  out.client_metadata_url = trimmed_secret_text(oauth.client_metadata_url)
                                .value_or(std::string(DEFAULT_CLIENT_METADATA_URL));
  out.scopes = sanitize_scopes(oauth.scopes);
  return out;
}

std::expected<McpServerAuth, std::string> build_auth_for_existing_server(
    const McpServerConfig& existing, const McpServerAuthRequest& request, SecretClears& clears) {
  const std::string& id = existing.id;
  // Only queues the old authorisation for the caller to clear later. None has no keyring entry, so
  // it is not queued.
  auto replace_existing = [&] {
    if (!std::holds_alternative<mcp_auth::None>(existing.auth))
      clears.auths.emplace_back(id, existing.auth);
  };

  if (std::holds_alternative<mcp_auth_request::None>(request)) {
    replace_existing();
    return mcp_auth::None{};
  }

  if (const auto* bearer = std::get_if<mcp_auth_request::BearerToken>(&request)) {
    auto token = trimmed_secret_text(bearer->token);
    if (const auto* kept = std::get_if<mcp_auth::BearerToken>(&existing.auth)) {
      // Without a token the stored one stays. A new token overwrites the account already named, so
      // the record comes back unchanged and nothing is queued for clearing; queueing it would
      // delete the token just written.
      if (token) VELK_TRY_VOID(store_secret(kept->secret_ref, *token, kBearerStoreFailure));
      return *kept;
    }
    if (!token)
      return std::unexpected(
          std::string("Bearer token is required when enabling bearer_token auth"));
    std::string account = bearer_account(id);
    VELK_TRY_VOID(store_secret(account, *token, kBearerStoreFailure));
    // Queued after the store succeeded, so a failed write returns with clears untouched.
    replace_existing();
    return mcp_auth::BearerToken{std::move(account)};
  }

  const auto& oauth = std::get<mcp_auth_request::OAuth>(request);
  const auto* carried = std::get_if<mcp_auth::OAuth>(&existing.auth);
  // A blank client secret writes nothing, so one stored earlier stays in its account.
  if (auto secret = trimmed_secret_text(oauth.client_secret))
    VELK_TRY_VOID(
        store_secret(oauth_client_secret_account(id), *secret, kClientSecretStoreFailure));
  mcp_auth::OAuth out;
  if (carried) {
    // Starting from the old record keeps its credential_ref, so the credentials under that account
    // stay named and are not queued for clearing.
    out = *carried;
  } else {
    out.credential_ref = oauth_credentials_account(id);
    replace_existing();
  }
  // A blank field leaves the carried value in place, so a request can change a client id on this
  // path but not remove it. The metadata URL below works the same way.
  if (auto client_id = trimmed_secret_text(oauth.client_id)) out.client_id = std::move(client_id);
  if (auto url = trimmed_secret_text(oauth.client_metadata_url))
    out.client_metadata_url = std::move(url);
  if (!out.client_metadata_url) out.client_metadata_url = std::string(DEFAULT_CLIENT_METADATA_URL);
  // Unlike the two fields above, the scopes are replaced even when the request's list is empty.
  out.scopes = sanitize_scopes(oauth.scopes);
  return out;
}

std::expected<void, std::string> clear_auth_secret(std::string_view server_id,
                                                   const McpServerAuth& auth) {
  if (const auto* bearer = std::get_if<mcp_auth::BearerToken>(&auth)) {
    VELK_TRY_VOID_FMT(keyring::McpSecretStorage().clear_secret(bearer->secret_ref),
                      "Failed to clear MCP server credential");
    return {};
  }
  if (const auto* oauth = std::get_if<mcp_auth::OAuth>(&auth))
    return clear_oauth_secrets(server_id, oauth->credential_ref);
  // None has no keyring entry, so clearing it succeeds without doing anything.
  return {};
}

std::expected<void, std::string> clear_auth_secret_if_replaced(std::string_view server_id,
                                                               const McpServerAuth& old_auth,
                                                               const McpServerAuth& new_auth) {
  const auto* before = std::get_if<mcp_auth::OAuth>(&old_auth);
  const auto* after = std::get_if<mcp_auth::OAuth>(&new_auth);
  // With the same reference the new record still depends on that account, and clearing it would
  // take away credentials the record names.
  if (before && after && before->credential_ref == after->credential_ref) return {};
  return clear_auth_secret(server_id, old_auth);
}

std::vector<std::string> transport_secret_refs(const McpServerTransport& transport) {
  std::vector<std::string> out;
  for (const auto& var : transport_entries(transport))
    if (var.secret && var.secret_ref) out.push_back(*var.secret_ref);
  return out;
}

std::vector<std::string> orphaned_transport_secret_refs(const McpServerTransport& old_transport,
                                                        const McpServerTransport& new_transport) {
  const auto kept_list = transport_secret_refs(new_transport);
  // Old references {a, b} against new {b, c} give {a}. A secret whose value changed but whose
  // account did not is in both lists and is kept.
  const std::set<std::string> kept(kept_list.begin(), kept_list.end());
  std::vector<std::string> out;
  // The loop keeps the temporary list alive until it ends, so its strings can be moved out instead
  // of copied.
  for (auto& ref : transport_secret_refs(old_transport))
    if (!kept.contains(ref)) out.push_back(std::move(ref));
  return out;
}

void clear_transport_secrets(const McpServerTransport& transport) {
  SecretClears{.auths = {}, .accounts = transport_secret_refs(transport)}.run();
}

void clear_orphaned_transport_secrets(const McpServerTransport& old_transport,
                                      const McpServerTransport& new_transport) {
  // Clears at once, so the caller must already have saved the configuration that holds
  // new_transport.
  SecretClears{.auths = {},
               .accounts = orphaned_transport_secret_refs(old_transport, new_transport)}
      .run();
}

std::vector<std::string> sanitize_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& scope : scopes) {
    auto t = config::trim_white_space(scope);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace velk::mcp
