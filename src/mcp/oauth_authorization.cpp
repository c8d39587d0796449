/*
 * Builds authorization managers for OAuth-protected MCP servers in two settings: a login that
 * still needs the user's browser, and a connection that reuses credentials already stored. Both
 * bind a credential store to the manager, run discovery so that the manager holds the server's
 * metadata, and only then settle the client, because registration, the authorization URL and token
 * requests read that metadata. The login path returns the manager together with the URL to open
 * and its state; the connection path returns the manager alone.
 */
#include "mcp/oauth_authorization.h"

#include <fmt/format.h>

#include <utility>

#include "config/text.h"
#include "core/runtime.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "mcp/connection.h"
#include "mcp/secrets.h"

namespace velk::mcp {

namespace {

bool is_blank(const std::optional<std::string>& text) {
  return !text || config::trim_white_space(*text).empty();
}

std::optional<std::string> issuer_of(const Json& metadata) {
  if (metadata.contains("issuer") && metadata["issuer"].is_string())
    return metadata["issuer"].get<std::string>();
  return std::nullopt;
}

// Discovery, then the metadata handed to the manager; both failures are
// discovery failures (an endpoint that is not https is one of them).
boost::asio::awaitable<std::expected<Json, std::string>> discover_into(
    oauth::AuthorizationManager& manager) {
  VELK_CO_TRY_FMT(auto metadata, co_await manager.discover_metadata(), "OAuth discovery failed");
  // The manager takes the document by move, so the caller's copy has to be made first;
  // build_authorization_session reads the issuer from it.
  Json copy = metadata;
  if (auto set = manager.set_metadata(std::move(metadata)); !set)
    co_return std::unexpected(fmt::format("OAuth discovery failed: {}", set.error()));
  co_return copy;
}

}  // namespace

boost::asio::awaitable<std::expected<BuiltAuthorizationSession, std::string>>
build_authorization_session(std::string credential_ref, std::string server_url,
                            std::vector<std::string> scopes, std::string redirect_uri,
                            std::optional<std::string> client_id,
                            std::optional<std::string> client_secret,
                            std::optional<std::string> client_metadata_url) {
  // The tokens will go to this server: never in the clear to another machine.
  if (auto secure = url_may_carry_credentials(server_url); !secure || !*secure)
    co_return std::unexpected(
        fmt::format("Failed to initialize OAuth manager: {}",
                    oauth::http_error(fmt::format(
                        "OAuth needs an https URL unless the server is on this machine, got: {}",
                        server_url))));
  VELK_CO_TRY_FMT(auto manager, oauth::AuthorizationManager::create(server_url),
                  "Failed to initialize OAuth manager");
  // Tokens got by this manager's later exchange_code are saved under this credential reference, so
  // the store is set before the manager is handed out.
  manager->set_credential_store(McpOAuthCredentialStore(std::move(credential_ref)));
  VELK_CO_TRY(auto metadata, co_await discover_into(*manager));
  BuiltAuthorizationSession out{.issuer = issuer_of(metadata)};

  oauth::AuthorizationRequest request;
  if (!is_blank(client_id)) {
    oauth::OAuthClientSettings settings{
        .client_id = *client_id, .redirect_uri = redirect_uri, .scopes = scopes};
    // A blank secret counts as none, which leaves a public client: token_request then sends the
    // client id alone.
    if (!is_blank(client_secret)) settings.client_secret = *client_secret;
    if (auto configured = manager->configure_client(std::move(settings)); !configured)
      co_return std::unexpected(
          fmt::format("Failed to configure OAuth client: {}", configured.error()));
    VELK_CO_TRY_FMT(auto url, manager->authorization_url(scopes),
                    "Failed to build OAuth authorization URL");
    request = std::move(url);
  } else {
    // Without a client id the manager settles one itself, from the metadata document's URL or by
    // registering with the server.
    VELK_CO_TRY_FMT(auto started,
                    co_await manager->start_session(
                        scopes, redirect_uri, std::string(kOAuthClientName),
                        client_metadata_url.value_or(std::string(DEFAULT_CLIENT_METADATA_URL))),
                    "Failed to prepare OAuth authorization");
    request = std::move(started);
  }
  // The PKCE verifier that belongs to this state lives only in this manager, so the login must be
  // finished on this very object; another one would refuse the state.
  out.session = oauth::AuthorizationSession{.manager = std::move(manager),
                                            .authorization_url = std::move(request.url),
                                            .state = std::move(request.state),
                                            .redirect_uri = std::move(redirect_uri)};
  co_return out;
}

boost::asio::awaitable<std::expected<std::shared_ptr<oauth::AuthorizationManager>, std::string>>
runtime_auth_manager_for_server(McpServerConfig config) {
  const auto* auth = std::get_if<mcp_auth::OAuth>(&config.auth);
  if (!auth) co_return std::unexpected(std::string("MCP server is not configured for OAuth"));
  const auto* http = std::get_if<mcp_transport::Http>(&config.transport);
  if (!http) co_return std::unexpected(std::string("OAuth is only supported for HTTP MCP servers"));

  McpOAuthCredentialStore store(auth->credential_ref);
  VELK_CO_TRY_FMT(auto stored, co_await store.load(), "Failed to read OAuth credentials");
  // A configured id wins. The stored one covers clients whose id came from start_session, which
  // exchange_code saved with the tokens.
  std::optional<std::string> client_id = auth->client_id;
  if (!client_id && stored) client_id = stored->client_id;
  if (!client_id)
    co_return std::unexpected(
        std::string("OAuth credentials are missing; reconnect this MCP server"));

  VELK_CO_TRY_FMT(auto manager, oauth::AuthorizationManager::create(http->url),
                  "Failed to initialize OAuth manager");
  manager->set_credential_store(std::move(store));
  VELK_CO_TRY_VOID(co_await discover_into(*manager));

  // configure_client refuses an empty redirect URI, so one is given although a refresh does not
  // send it.
  oauth::OAuthClientSettings settings{.client_id = *client_id,
                                      .redirect_uri = std::string(kRuntimeRedirectUri),
                                      .scopes = auth->scopes};
  // The closure captures the account name by value and nothing else, so it does not depend on this
  // coroutine's locals while it runs elsewhere.
  auto read = [account = oauth_client_secret_account(config.id)] {
    return keyring::McpSecretStorage().get_secret(account);
  };
  VELK_CO_TRY_FMT(auto secret, co_await rt::blocking(std::move(read)),
                  "Failed to read OAuth client secret");
  if (!is_blank(secret)) settings.client_secret = *secret;
  if (auto configured = manager->configure_client(std::move(settings)); !configured)
    co_return std::unexpected(
        fmt::format("Failed to configure OAuth client: {}", configured.error()));
  co_return manager;
}

}  // namespace velk::mcp
