/*
 * Carries out the MCP server commands by joining argument decoding, the record store, the keyring
 * and the client manager. Create, update and disconnect run their job on the blocking pool inside
 * `mcp_records.locked` and end in `finish_change`, which re-syncs the client manager and builds
 * the answer. An OAuth login spans two commands joined by a login id: start puts a pending session
 * into `mcp_oauth_sessions`, and finish takes it out, waits for the callback, exchanges the code
 * and saves the server. Cancel and the expiry task remove from the same registry, so whichever
 * gets there first decides how the login ends.
 */
#include "commands/mcp_servers.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "config/text.h"
#include "config/workspace_config.h"
#include "core/host_probe.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "mcp/catalog.h"
#include "mcp/oauth_authorization.h"
#include "mcp/oauth_callback.h"
#include "mcp/oauth_sessions.h"
#include "mcp/secrets.h"
#include "mcp/server_records.h"
#include "mcp/server_views.h"
#include "workspaces/agent_sweep.h"

namespace velk::commands {

namespace {

constexpr std::string_view kMcpServersTarget = "velk_lib::commands::mcp_servers";

using mcp::McpServerAuthRequest;
using mcp::McpServerResponse;
using McpState = std::shared_ptr<AppState>;

// `enabled` is a required field, so the `true` here does not stand in for a missing one. A missing
// `auth` is accepted and reaches the store as a default-constructed request.
struct CreateMcpServerRequest {
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuthRequest auth;
  VELK_RECORD(CreateMcpServerRequest, required("name", &T::name), required("enabled", &T::enabled),
              required("transport", &T::transport), defaulted("auth", &T::auth));
};

// Carries the full set of fields rather than a patch: a caller that wants to change just the name
// must still send `enabled` and `transport`.
struct UpdateMcpServerRequest {
  std::string id;
  std::string name;
  bool enabled = true;
  McpServerTransport transport;
  McpServerAuthRequest auth;
  VELK_RECORD(UpdateMcpServerRequest, required("id", &T::id), required("name", &T::name),
              required("enabled", &T::enabled), required("transport", &T::transport),
              defaulted("auth", &T::auth));
};

std::string mcp_not_found(std::string_view id) { return mcp::server_not_found(id); }

// Has three outcomes that callers must tell apart: an error means the lookup itself failed, an
// empty optional means no server has this id, and otherwise the record is returned.
std::expected<std::optional<McpServerConfig>, std::string> find_mcp_server(AppState& state,
                                                                           std::string_view id) {
  return mcp::find_server(state.config_manager, id);
}

// Works for both request types because they share these four field names. The id of an update is
// not part of the fields and is passed to the store separately.
mcp::ServerFields fields_of(const auto& req) {
  return {.name = req.name, .enabled = req.enabled, .transport = req.transport, .auth = req.auth};
}

// A saved change's view, with the stdio warning of create and update.
Json changed_server_view(McpServerConfig record) {
  // The warning has to be worked out first, because the next step moves the record, transport
  // included, into the view.
  auto warning = mcp_servers::stdio_binary_warning(record.transport);
  auto view = McpServerResponse::from_config(std::move(record));
  view.warning = std::move(warning);
  return json::to_value(view);
}

// The change's record, then the re-sync and the view: the view reads the
// keyring and the warning probes the host, so both go to the blocking pool.
boost::asio::awaitable<CallResult> finish_change(McpState state, McpServerConfig record,
                                                 bool with_warning) {
  // Callers come here only once their change is saved. The sync returns nothing and logs its own
  // failure, so a sync that could not read the configuration does not turn a saved change into a
  // failed call.
  co_await mcp_servers::sync_mcp_client_manager(state);
  // The closure owns the record and moves it into the view, hence `mutable`; it is good for a
  // single run.
  auto view = [record = std::move(record), with_warning]() mutable {
    if (with_warning) return changed_server_view(std::move(record));
    return json::to_value(McpServerResponse::from_config(std::move(record)));
  };
  Json out = co_await rt::blocking(std::move(view));
  co_return out;
}

// ---------------------------------------------------------------------------
// OAuth login: start, cancel, finish

struct StartMcpOAuthLoginRequest {
  // Absent for a new server, whose id start then generates. When present it must name a configured
  // server.
  std::optional<std::string> server_id;
  std::string name;
  bool enabled = true;
  std::string url;
  std::vector<std::string> scopes;
  // This and the next two fields may arrive blank from a form; start trims them and treats a blank
  // one as absent.
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_metadata_url;
  // A new server's headers as typed in the form, secret values in clear.
  std::vector<McpEnvVar> headers;
  VELK_RECORD(StartMcpOAuthLoginRequest, optional("serverId", &T::server_id),
              required("name", &T::name), defaulted("enabled", &T::enabled),
              required("url", &T::url), defaulted("scopes", &T::scopes),
              optional("clientId", &T::client_id), optional("clientSecret", &T::client_secret),
              optional("clientMetadataUrl", &T::client_metadata_url),
              defaulted("headers", &T::headers));
};

struct McpOAuthStartResponse {
  std::string login_id;
  std::string server_id;
  std::string authorization_url;
  std::string expires_at;
  VELK_RECORD(McpOAuthStartResponse, required("loginId", &T::login_id),
              required("serverId", &T::server_id),
              required("authorizationUrl", &T::authorization_url),
              required("expiresAt", &T::expires_at));
};

// Drops the login once its lifetime has passed, unless finish or cancel
// took it first; the listener stops with it.
boost::asio::awaitable<void> expire_login(std::weak_ptr<AppState> weak, std::string login_id,
                                          std::chrono::milliseconds lifetime) {
  // A true result means the sleep was cut short by the stopping token, so the task ends without
  // touching the registry.
  if (co_await rt::sleep(lifetime, rt::stopping_token())) co_return;
  // The task holds the state weakly while it sleeps, so a waiting login does not keep the
  // application state alive.
  auto state = weak.lock();
  if (!state) co_return;
  auto registry = co_await state->mcp_oauth_sessions.lock();
  // `cancel` reports whether the login was still registered. For one that finish or cancel already
  // removed, this does nothing and logs nothing.
  if (registry->cancel(login_id))
    log::info(kMcpServersTarget, "MCP OAuth login expired", {log::kv("login_id", login_id)});
}

// A finish that failed after the token exchange: the tokens (and a client
// secret written for the login) are cleared unless a configured server
// uses them, so that nothing is left in the keyring that no server owns.
void drop_unowned_oauth_secrets(AppState& state, const std::string& server_id,
                                const mcp_auth::OAuth& auth) {
  auto found = find_mcp_server(state, server_id);
  // Unsure who owns them: they stay rather than cut a server off.
  if (!found) return;
  // Example: a repeated login on a server already saved with OAuth finds the same `credential_ref`
  // and keeps the tokens. A new server that was never saved, or one configured with another kind
  // of auth, falls through and has them cleared.
  if (*found) {
    const auto* own = std::get_if<mcp_auth::OAuth>(&(*found)->auth);
    if (own && own->credential_ref == auth.credential_ref) return;
  }
  // A failed cleanup is only logged, so the caller still reports the error that made the login
  // fail.
  if (auto cleared = mcp::clear_auth_secret(server_id, auth); !cleared)
    log::warn(kMcpServersTarget, "Failed to clear the tokens of a failed MCP OAuth login",
              {log::kv("server_id", server_id), log::kv("error", cleared.error())});
}

// The configuration and keyring part of a finished login; blocking.
std::expected<McpServerConfig, std::string> save_oauth_login(AppState& state,
                                                             const mcp::PendingMcpOAuthDraft& draft,
                                                             mcp_auth::OAuth auth) {
  // The client secret goes to the keyring before the server is saved, so a keyring failure returns
  // here with the configuration unchanged.
  if (draft.client_secret) {
    VELK_TRY_VOID_FMT(keyring::McpSecretStorage().set_secret(
                          mcp::oauth_client_secret_account(draft.server_id), *draft.client_secret),
                      "Failed to store MCP OAuth client secret");
  }
  // The `Held` reference that `locked` passes in is handed on to the save, which ties the save to
  // the time the records are locked.
  return state.mcp_records.locked([&](const mcp::ServerRecords::Held& held) {
    return mcp::save_oauth_server(held, state.config_manager, draft, std::move(auth));
  });
}

}  // namespace

// The configuration is a local value here, so its servers can be moved into the views. With no
// servers the answer is an empty array, not null.
CallResult get_mcp_servers(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  auto& servers = config.mcp_servers;
  Json out = Json::array();
  for (auto& server : servers)
    out.push_back(json::to_value(McpServerResponse::from_config(std::move(server))));
  return out;
}

// An unknown id is answered with null rather than an error; errors are left for a missing argument
// or a failed lookup.
CallResult get_mcp_server(const AppHandle& app, const Args& args) {
  VELK_TRY(auto id, args.req<std::string>("id"));
  VELK_TRY(auto found, find_mcp_server(*app.state, id));
  if (!found) return Json(nullptr);
  return json::to_value(McpServerResponse::from_config(std::move(*found)));
}

CallResult get_mcp_server_catalog(const AppHandle&, const Args&) {
  return json::to_value(mcp::catalog_entries());
}

boost::asio::awaitable<CallResult> create_mcp_server(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<CreateMcpServerRequest>("request"));
  McpState state = app.state;
  // The job holds its own shared pointer to the state, so the state stays alive while the pool
  // thread works.
  auto job = [state, fields = fields_of(req)] {
    return state->mcp_records.locked([&](const mcp::ServerRecords::Held& held) {
      return mcp::create_server(held, state->config_manager, fields);
    });
  };
  // A refused or failed save returns here, before the client manager is touched.
  VELK_CO_TRY(auto record, co_await rt::blocking(std::move(job)));
  co_return co_await finish_change(state, std::move(record), true);
}

boost::asio::awaitable<CallResult> update_mcp_server(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<UpdateMcpServerRequest>("request"));
  McpState state = app.state;
  // Same path as create, except that the id travels next to the fields to tell the store which
  // record to change.
  auto job = [state, id = req.id, fields = fields_of(req)] {
    return state->mcp_records.locked([&](const mcp::ServerRecords::Held& held) {
      return mcp::update_server(held, state->config_manager, id, fields);
    });
  };
  VELK_CO_TRY(auto record, co_await rt::blocking(std::move(job)));
  co_return co_await finish_change(state, std::move(record), true);
}

// If the sweep fails, the command ends with the server still configured, so no agent is left
// naming a server that is gone. If the delete fails after the sweep, the agents' references are
// not put back.
boost::asio::awaitable<CallResult> delete_mcp_server(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  McpState state = app.state;
  // The agents let go of the server before it leaves the configuration.
  VELK_CO_TRY_VOID(co_await mcp_servers::sweep_workspace_agent_mcp_ids(state, id));
  auto job = [state, id] {
    return state->mcp_records.locked([&](const mcp::ServerRecords::Held& held) {
      return mcp::delete_server(held, state->config_manager, id);
    });
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(job)));
  // There is no record left to show, so delete syncs directly instead of going through
  // `finish_change` and answers null.
  co_await mcp_servers::sync_mcp_client_manager(state);
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> disconnect_mcp_oauth(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  McpState state = app.state;
  auto job = [state, id] {
    return state->mcp_records.locked([&](const mcp::ServerRecords::Held& held) {
      return mcp::disconnect_oauth(held, state->config_manager, id);
    });
  };
  VELK_CO_TRY(auto record, co_await rt::blocking(std::move(job)));
  // Passing false leaves out the stdio probe, so this answer carries no warning about a missing
  // program.
  co_return co_await finish_change(state, std::move(record), false);
}

// Checks everything it can before it opens a listener: name, URL, server id, then secret headers.
// Nothing is saved to the configuration here; the values wait in the draft until finish.
boost::asio::awaitable<CallResult> start_mcp_oauth_login(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<StartMcpOAuthLoginRequest>("request"));
  McpState state = app.state;
  const std::string name(config::trim_white_space(req.name));
  if (name.empty()) co_return std::unexpected(std::string("MCP server name is required"));
  VELK_CO_TRY(auto url, mcp_servers::validate_http_url(req.url));
  std::string server_id;
  std::vector<McpEnvVar> prior_headers;
  if (req.server_id) {
    VELK_CO_TRY(auto found, find_mcp_server(*state, *req.server_id));
    if (!found) co_return std::unexpected(mcp_not_found(*req.server_id));
    server_id = *req.server_id;
    if (const auto* http = std::get_if<mcp_transport::Http>(&found->transport))
      prior_headers = http->headers;
  } else {
    // The id is fixed now, before the server exists, because the keyring account for the tokens is
    // derived from it. Finish saves the server under this same id from the draft.
    server_id = new_uuid();
  }
  // Judged as the store will judge them at finish (an empty value is no
  // value), so that a login is never used up on headers it cannot save.
  for (const auto& header : req.headers) {
    // Only secret headers without a usable value need the lookup below; plain headers and freshly
    // typed secrets pass.
    if (!header.secret || (header.value && !header.value->empty())) continue;
    // Example: a secret header `X-Key` sent with an empty value passes if the server already has a
    // secret `X-Key` with a `secret_ref`. Renamed to `X-Key2` it matches nothing stored and is
    // refused. A new server has no prior headers, so each of its secrets needs a value.
    const bool kept = std::ranges::any_of(prior_headers, [&](const McpEnvVar& p) {
      return p.secret && p.key == header.key && p.secret_ref;
    });
    if (!kept)
      co_return std::unexpected(
          fmt::format("Secret `{}` has no value and none is stored yet.", header.key));
  }
  const std::string login_id = new_uuid();
  auto scopes = mcp::sanitize_scopes(req.scopes);
  auto client_id = mcp_servers::non_empty_opt(req.client_id);
  auto client_secret = mcp_servers::non_empty_opt(req.client_secret);
  auto client_metadata_url = mcp_servers::non_empty_opt(req.client_metadata_url);
  // The default metadata URL fills in only when the caller gave neither a client id nor a metadata
  // URL. This relies on blank fields having been turned into absent ones above.
  if (!client_id && !client_metadata_url)
    client_metadata_url = std::string(mcp::DEFAULT_CLIENT_METADATA_URL);

  // The listener must be running before the session is built, because its redirect URI is an input
  // to the authorization request.
  VELK_CO_TRY(auto listener, co_await mcp::start_callback_listener());
  // A failure below drops the listener, which stops it.
  VELK_CO_TRY(auto built,
              co_await mcp::build_authorization_session(
                  mcp::oauth_credentials_account(server_id), url, scopes, listener.redirect_uri(),
                  client_id, client_secret, client_metadata_url));
  const auto lifetime = mcp::oauth_login_lifetime();
  // The wait is measured on the steady clock, so a change of the system time does not shorten or
  // stretch it. `expires_at` below gives the same lifetime as wall-clock time for the caller.
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  // Filled in before `built.session` is moved into the pending login, since the authorization URL
  // is read from it.
  McpOAuthStartResponse response{.login_id = login_id,
                                 .server_id = server_id,
                                 .authorization_url = built.session.authorization_url,
                                 .expires_at = rfc3339_from_ms(now_ms() + lifetime.count())};
  // Tells the listener which state value belongs to this login. It has to happen before both the
  // listener and the session are moved into `pending`.
  listener.expect_state(built.session.state);
  mcp::PendingMcpOAuthSession pending{
      .login_id = login_id,
      .draft = {.existing_server_id = req.server_id,
                .server_id = server_id,
                .name = name,
                .url = url,
                .scopes = std::move(scopes),
                .client_metadata_url = std::move(client_metadata_url),
                .client_secret = std::move(client_secret),
                .enabled = req.enabled,
                .headers = std::move(req.headers)},
      .authorization_server_issuer = std::move(built.issuer),
      .authorization = std::move(built.session),
      .listener = std::move(listener),
      .deadline = deadline,
  };
  {
    // The login is registered before the answer goes out, so a cancel or finish that uses the
    // returned id can find it. The inner scope releases the registry before the expiry task is
    // spawned.
    auto registry = co_await state->mcp_oauth_sessions.lock();
    registry->insert(login_id, std::move(pending));
  }
  rt::spawn(expire_login(state, login_id, lifetime), "MCP OAuth login expiry");
  Json out = json::to_value(response);
  co_return out;
}

boost::asio::awaitable<CallResult> cancel_mcp_oauth_login(AppHandle app, Args args) {
  VELK_CO_TRY(auto login_id, args.req<std::string>("loginId"));
  McpState state = app.state;
  {
    auto registry = co_await state->mcp_oauth_sessions.lock();
    // The result is ignored: an id that is unknown, expired or already taken by finish also
    // answers null.
    registry->cancel(login_id);
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> finish_mcp_oauth_login(AppHandle app, Args args) {
  using namespace boost::asio::experimental::awaitable_operators;
  VELK_CO_TRY(auto login_id, args.req<std::string>("loginId"));
  McpState state = app.state;
  std::optional<mcp::PendingMcpOAuthSession> taken;
  {
    auto registry = co_await state->mcp_oauth_sessions.lock();
    // Taking the session out makes finish its sole owner: a second finish for the same id gets the
    // not-found error, and the expiry task finds nothing to cancel. The lock ends with this scope,
    // so other logins are not held up during the wait.
    taken = registry->take(login_id);
  }
  if (!taken) co_return std::unexpected(fmt::format("OAuth login session not found: {}", login_id));
  auto& login = *taken;
  // Negative when the deadline has already passed; the wait below then uses zero instead.
  const auto left =
      std::chrono::duration_cast<rt::Duration>(login.deadline - std::chrono::steady_clock::now());
  // Whichever side completes first cancels the other. Index 0 is the callback's result and index 1
  // the timeout.
  auto raced =
      co_await (login.listener.result().recv() || rt::sleep(std::max(left, rt::Duration::zero())));
  // Runs before the outcome is examined, so a timeout, a refusal and a success all stop the
  // listener, and it does not stay up during the token exchange.
  login.listener.shutdown().cancel();
  if (raced.index() == 1) co_return std::unexpected(std::string("OAuth login timed out"));
  auto received = std::move(std::get<0>(raced));
  if (!received)
    co_return std::unexpected(std::string("OAuth callback listener closed before completing"));
  // Two layers are unpacked here: the check above covers a channel that closed with no result,
  // this one a callback that arrived carrying an error.
  if (!*received) co_return std::unexpected(received->error());
  const mcp::McpOAuthCallback callback = std::move(**received);
  // Compared only when both sides name an issuer. A mismatch ends the login before the code is
  // sent anywhere.
  if (login.authorization_server_issuer && callback.issuer &&
      *login.authorization_server_issuer != *callback.issuer)
    co_return std::unexpected(
        std::string("OAuth callback issuer did not match authorization server issuer"));

  // The manager is reached through `taken`, which lives in this coroutine's frame, so the
  // reference stays valid across the exchange.
  auto& manager = *login.authorization.manager;
  if (auto exchanged = co_await manager.exchange_code(callback.code, callback.state); !exchanged)
    co_return std::unexpected(fmt::format("OAuth token exchange failed: {}", exchanged.error()));
  // From here the new tokens are in the keyring.
  mcp_auth::OAuth auth{.credential_ref = mcp::oauth_credentials_account(login.draft.server_id),
                       .authorization_server_issuer = login.authorization_server_issuer,
                       .client_id = manager.client() ? manager.client()->client_id : std::string(),
                       .client_metadata_url = login.draft.client_metadata_url,
                       .scopes = login.draft.scopes};
  // `draft` and `auth` are the job's own copies, and `auth` is copied again into the save, so it
  // is still intact for the cleanup if that save fails.
  auto job = [state, draft = login.draft, auth, has_client = manager.client().has_value()]() mutable
      -> std::expected<McpServerConfig, std::string> {
    // Starts out as the error for a manager without a client and is replaced only when there is
    // one. Both that case and a failed save therefore pass through the same cleanup.
    std::expected<McpServerConfig, std::string> saved =
        std::unexpected(std::string("Failed to read OAuth credentials after login: Internal error: "
                                    "no OAuth client is configured"));
    if (has_client) saved = save_oauth_login(*state, draft, auth);
    if (!saved) drop_unowned_oauth_secrets(*state, draft.server_id, auth);
    return saved;
  };
  VELK_CO_TRY(auto record, co_await rt::blocking(std::move(job)));
  co_return co_await finish_change(state, std::move(record), false);
}

namespace mcp_servers {

boost::asio::awaitable<void> sync_mcp_client_manager(std::shared_ptr<AppState> state) {
  // Read before the manager is locked; on failure the manager keeps whatever it was last given.
  auto config = state->app_config();
  if (!config) {
    log::error(kMcpServersTarget, "Failed to lock config manager for MCP sync",
               {log::kv("error", config.error())});
    co_return;
  }
  auto manager = co_await state->mcp_manager.lock();
  manager->sync_from_config(*config);
}

boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agent_mcp_ids(
    std::shared_ptr<AppState> state, std::string server_id) {
  workspaces::AgentSweep sweep;
  // The edit owns the server id because the sweep applies it to one workspace after another.
  sweep.edit = [server_id = std::move(server_id)](WorkspaceConfig& ws, std::int64_t) {
    return config::workspace_config::remove_mcp_server_refs(ws, server_id);
  };
  sweep.on_failure = workspaces::SweepFailure::Stop;
  sweep.log_target = kMcpServersTarget;
  co_return co_await workspaces::sweep_workspace_agents(std::move(state), std::move(sweep));
}

std::optional<std::string> stdio_binary_warning(const McpServerTransport& transport) {
  const auto* stdio = std::get_if<mcp_transport::Stdio>(&transport);
  if (!stdio) return std::nullopt;
  const std::string command(config::trim_white_space(stdio->command));
  if (command.empty()) return std::nullopt;
  bool found = false;
  // A command with a separator, such as `/opt/tools/server`, is looked up as a file; a bare name
  // such as `node` goes to the host's command lookup. A file system error counts as not found and
  // gives the warning instead of throwing.
  if (command.find_first_of("/\\") != std::string::npos) {
    std::error_code ec;
    found = std::filesystem::exists(command, ec);
  } else {
    found = host::command_exists(command);
  }
  if (found) return std::nullopt;
  return fmt::format(
      "`{}` was not found on PATH \u2014 the server may fail to start. Use the full path to the "
      "binary if it is "
      "installed.",
      command);
}

std::expected<std::string, std::string> validate_http_url(std::string_view url) {
  const std::string text(config::trim_white_space(url));
  if (text.empty()) return std::unexpected(std::string("HTTP MCP server URL is required"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::unexpected(std::string("Invalid MCP server URL: out of memory"));
  if (CURLUcode rc =
          curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(fmt::format("Invalid MCP server URL: {}", curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK)
    return std::unexpected(fmt::format("Invalid MCP server URL: {}", curl_url_strerror(rc)));
  const std::string got(scheme);
  // libcurl allocated the scheme text, so it is freed here, after `got` has copied it.
  curl_free(scheme);
  if (got != "http" && got != "https")
    return std::unexpected(
        fmt::format("MCP OAuth requires an HTTP or HTTPS URL, got scheme `{}`", got));
  // Returns the trimmed input, not a form rebuilt by libcurl, so the stored URL keeps the user's
  // spelling.
  return text;
}

std::optional<std::string> non_empty_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = config::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace mcp_servers

}  // namespace velk::commands
