/*
 * Carries out changes to the stored server records and fits the keyring work around the
 * configuration saves. An update builds the new authorisation and transport, which stores their
 * secrets, then saves the record, and only then clears the accounts it stopped naming. The Held
 * argument is not read here, only demanded and passed on: a caller must have one to reach the
 * functions that write. Plain lookups need none, and updates look the record up again after the
 * save to return it as stored.
 */
#include "mcp/server_records.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/ids.h"
#include "core/try.h"

namespace velk::mcp {

namespace {

// Replaces the fields a change sets and saves the configuration.
std::expected<void, std::string> save_server_edit(const ServerRecords::Held&, ConfigManager& config,
                                                  const std::string& id, const std::string& name,
                                                  bool enabled, const McpServerTransport& transport,
                                                  const McpServerAuth& auth) {
  // Edits the stored record in place: only these five fields change, and the id and the creation
  // time stay as they are.
  auto edit = [&](McpServerConfig& server) {
    server.name = name;
    server.enabled = enabled;
    server.transport = transport;
    server.auth = auth;
    server.updated_at = rfc3339_now();
  };
  // Two results are nested: VELK_TRY returns when the access to the configuration fails, and
  // updated then holds the outcome of the edit itself, which gets its own message.
  VELK_TRY(auto updated,
           config.with([&](ConfigManager& m) { return m.update_mcp_server(id, edit); }));
  if (!updated)
    return std::unexpected(fmt::format("Failed to update MCP server: {}", updated.error().text()));
  return {};
}

std::expected<McpServerConfig, std::string> add_server(const ServerRecords::Held&,
                                                       ConfigManager& config,
                                                       McpServerConfig record) {
  VELK_TRY(auto added, config.with([&](ConfigManager& m) { return m.add_mcp_server(record); }));
  if (!added)
    return std::unexpected(fmt::format("Failed to create MCP server: {}", added.error().text()));
  return record;
}

}  // namespace

std::string server_not_found(std::string_view id) {
  return fmt::format("MCP server not found: {}", id);
}

std::expected<std::optional<McpServerConfig>, std::string> find_server(ConfigManager& config,
                                                                       std::string_view id) {
  // An error means that the lookup could not be made; an empty optional means that no server has
  // this id.
  return config.with([&](ConfigManager& m) { return m.get_mcp_server(id); });
}

std::expected<McpServerConfig, std::string> create_server(const ServerRecords::Held& held,
                                                          ConfigManager& config,
                                                          const ServerFields& fields) {
  // The id has to exist before the next two steps, because both build account names from it. The
  // transport passed here may still hold secrets in clear and is replaced before the record is
  // saved.
  auto record = McpServerConfig::create(fields.name, fields.transport);
  record.enabled = fields.enabled;
  VELK_TRY(record.auth, build_auth_for_new_server(record.id, fields.auth));
  // There is no prior transport, so each secret entry must bring its own value.
  VELK_TRY(record.transport, materialize_transport_secrets(record.id, fields.transport, nullptr));
  return add_server(held, config, std::move(record));
}

std::expected<McpServerConfig, std::string> update_server(const ServerRecords::Held& held,
                                                          ConfigManager& config,
                                                          const std::string& id,
                                                          const ServerFields& fields) {
  VELK_TRY(auto existing, find_server(config, id));
  if (!existing) return std::unexpected(server_not_found(id));
  SecretClears clears;
  VELK_TRY(auto auth, build_auth_for_existing_server(*existing, fields.auth, clears));
  // The existing transport is passed along so that secret entries sent without a value can take
  // over its references.
  VELK_TRY(auto transport,
           materialize_transport_secrets(id, fields.transport, &existing->transport));
  // Assigning loses nothing: build_auth_for_existing_server adds only to auths.
  clears.accounts = orphaned_transport_secret_refs(existing->transport, transport);

  VELK_TRY_VOID(save_server_edit(held, config, id, fields.name, fields.enabled, transport, auth));
  // Only now does no saved record name them.
  clears.run();
  VELK_TRY(auto stored, find_server(config, id));
  if (!stored) return std::unexpected(std::string("MCP server not found after update"));
  return std::move(*stored);
}

std::expected<void, std::string> delete_server(const ServerRecords::Held&, ConfigManager& config,
                                               const std::string& id) {
  // Read before the removal, since the record is what tells which accounts to clear afterwards.
  VELK_TRY(auto found, find_server(config, id));
  VELK_TRY(auto removed, config.with([&](ConfigManager& m) { return m.remove_mcp_server(id); }));
  if (!removed)
    return std::unexpected(fmt::format("Failed to delete MCP server: {}", removed.error().text()));
  if (!*removed) return std::unexpected(server_not_found(id));
  if (found) {
    SecretClears clears;
    clears.auths.emplace_back(id, found->auth);
    clears.accounts = transport_secret_refs(found->transport);
    // The record is already gone, so a clear that fails is logged and the deletion still counts as
    // done.
    clears.run();
  }
  return {};
}

std::expected<McpServerConfig, std::string> disconnect_oauth(const ServerRecords::Held&,
                                                             ConfigManager& config,
                                                             const std::string& id) {
  VELK_TRY(auto found, find_server(config, id));
  if (!found) return std::unexpected(server_not_found(id));
  if (!std::holds_alternative<mcp_auth::OAuth>(found->auth))
    return std::unexpected(fmt::format("MCP server is not configured for OAuth: {}", id));
  // Disconnecting is the deletion of the tokens: it fails while they stay.
  VELK_TRY_VOID(clear_auth_secret(id, found->auth));
  // Touches only the authorisation and the update time; the server stays configured with its
  // transport, name and enabled flag.
  auto edit = [](McpServerConfig& server) {
    server.auth = mcp_auth::None{};
    server.updated_at = rfc3339_now();
  };
  VELK_TRY(auto updated,
           config.with([&](ConfigManager& m) { return m.update_mcp_server(id, edit); }));
  if (!updated)
    return std::unexpected(
        fmt::format("Failed to disconnect MCP OAuth server: {}", updated.error().text()));
  VELK_TRY(auto stored, find_server(config, id));
  if (!stored) return std::unexpected(std::string("MCP server not found after disconnect"));
  return std::move(*stored);
}

std::expected<McpServerConfig, std::string> save_oauth_server(const ServerRecords::Held& held,
                                                              ConfigManager& config,
                                                              const PendingMcpOAuthDraft& draft,
                                                              mcp_auth::OAuth auth) {
  if (draft.existing_server_id) {
    const std::string& id = *draft.existing_server_id;
    VELK_TRY(auto existing, find_server(config, id));
    if (!existing) return std::unexpected(server_not_found(id));
    // An HTTP server keeps its headers (their secrets stay where they are);
    // the tokens were issued for the login's URL, so that one is taken.
    mcp_transport::Http http{.url = draft.url};
    if (const auto* old = std::get_if<mcp_transport::Http>(&existing->transport)) {
      http.headers = old->headers;
    } else {
      // A stdio server has no headers to keep, so the ones typed for the login are used. No prior
      // transport is passed, so each secret header needs a value.
      mcp_transport::Http typed{.url = draft.url, .headers = draft.headers};
      VELK_TRY(auto materialized, materialize_transport_secrets(id, typed, nullptr));
      // An Http request yields an Http result, so this get finds its alternative.
      http = std::get<mcp_transport::Http>(std::move(materialized));
    }
    const McpServerAuth new_auth = auth;
    VELK_TRY_VOID(clear_auth_secret_if_replaced(id, existing->auth, new_auth));
    const McpServerTransport transport = http;
    // When the headers were kept, old and new references are the same and this list is empty.
    // After a switch from stdio it holds the accounts of the secret variables.
    auto orphaned = orphaned_transport_secret_refs(existing->transport, transport);
    VELK_TRY_VOID(
        save_server_edit(held, config, id, draft.name, draft.enabled, transport, new_auth));
    SecretClears clears;
    clears.accounts = std::move(orphaned);
    clears.run();
    VELK_TRY(auto stored, find_server(config, id));
    if (!stored) return std::unexpected(std::string("MCP server not found after OAuth update"));
    return std::move(*stored);
  }
  mcp_transport::Http typed{.url = draft.url, .headers = draft.headers};
  VELK_TRY(auto transport, materialize_transport_secrets(draft.server_id, typed, nullptr));
  McpServerConfig record = McpServerConfig::create(draft.name, std::move(transport));
  // The header secrets were stored under the draft's id, so the record must take that id; the one
  // from create would not match their account names.
  record.id = draft.server_id;
  record.enabled = draft.enabled;
  record.auth = std::move(auth);
  record.created_at = rfc3339_now();
  // One clock reading serves both fields, so a new record starts with equal times.
  record.updated_at = record.created_at;
  return add_server(held, config, std::move(record));
}

}  // namespace velk::mcp
