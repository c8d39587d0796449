/*
 * Manages the saved provider connections: creates, updates, deletes, lists and tests them, and
 * fetches model lists for saved or still unsaved ones. A connection lives in two places, its
 * record in the configuration and its key in the keyring, joined by the record's `secret_ref`. The
 * two stores share no transaction, so the order of the steps matters: a key is stored before its
 * record is saved, and cleared before its record is removed. Blocking keyring and configuration
 * work is packed into jobs for the blocking pool, and model requests go through the adapter chosen
 * by protocol.
 */
#include "commands/provider_connections.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "assistant/providers/catalog.h"
#include "assistant/providers/cli.h"
#include "assistant/providers/cli_detect.h"
#include "assistant/providers/registry.h"
#include "assistant/records/provider_requests.h"
#include "config/text.h"
#include "config/workspace_config.h"
#include "core/host_probe.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/try.h"
#include "keyring/secrets.h"
#include "workspaces/index.h"

namespace velk::commands {

namespace {

constexpr std::string_view kProviderConnectionsTarget = "velk_lib::commands::provider_connections";

// A status command that has not answered in this time will not.
constexpr std::chrono::seconds kCliProbeLimit{60};
// 1 << 20 is 1,048,576 bytes, the output limit handed to the run of a status command.
constexpr std::size_t kCliProbeOutputLimit = 1 << 20;

namespace pe = assistant::providers::provider_event;
using assistant::providers::ModelInfo;
using assistant::providers::ProviderAdapter;
using assistant::providers::ProviderError;
using assistant::providers::ProviderResult;
using keyring::ProviderSecretStorage;
using State = std::shared_ptr<AppState>;

// The id "ab1" gives "provider-connection::ab1". Only creation calls this; later steps use the
// reference kept in the record, so a change of the format here would leave existing connections
// working.
std::string connection_secret_ref(std::string_view id) {
  return fmt::format("provider-connection::{}", id);
}

std::string not_found(std::string_view id) {
  return fmt::format("Provider connection not found: {}", id);
}

std::string trimmed(std::string_view text) { return std::string(config::trim_white_space(text)); }

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Whether a key saved for `saved` may go where `next` sends it: the same
// base URL (blanks around it and slashes at its end aside; an absent one is
// the adapter's default) and the same provider id, since a catalogue entry
// may list its models at an address of its own.
bool same_endpoint(const ProviderConnection& saved, const std::optional<std::string>& next_base_url,
                   std::string_view next_provider_id) {
  // Turns " host/v1// " into "host/v1". An absent URL, a blank one and a lone "/" all become the
  // empty text and so compare equal. Letter case and the rest of the path still count, so
  // "host/v1" and "host/V1" are different endpoints.
  auto norm = [](const std::optional<std::string>& u) {
    std::string t = u ? trimmed(*u) : std::string();
    while (!t.empty() && t.back() == '/') t.pop_back();
    return t;
  };
  return norm(saved.base_url) == norm(next_base_url) && saved.provider_id == next_provider_id;
}

// A failed test is an ordinary answer with `success` false and an `error` text. The command's own
// error is kept for tests that could not be carried out, such as an unknown connection or a
// program that would not run.
Json test_result(bool success, std::optional<std::string> error = std::nullopt) {
  Json out = Json::object();
  out["success"] = success;
  if (error) out["error"] = std::move(*error);
  return out;
}

// Has three outcomes: an error when the configuration cannot be read, an empty optional for an
// unknown id, and otherwise the record. The record is moved out of a local copy, so later changes
// to the configuration do not show in it.
std::expected<std::optional<ProviderConnection>, std::string> find_connection(AppState& state,
                                                                              std::string_view id) {
  VELK_TRY(auto config, state.app_config());
  for (auto& connection : config.provider_connections)
    if (connection.id == id) return std::optional<ProviderConnection>(std::move(connection));
  return std::optional<ProviderConnection>();
}

// The protocol id alone picks the adapter; the provider id plays no part in that choice. Errors
// keep their provider type, and the callers turn them into text.
boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> list_models_of(
    const ProviderConnection& connection) {
  VELK_CO_TRY(auto adapter,
              assistant::providers::registry::resolve_adapter(connection.protocol_id));
  co_return co_await adapter->list_models(connection);
}

// --- connection test -------------------------------------------------------

struct CliProbe {
  // Views a string literal from cli_probe_for. A name built at run time would have to outlive the
  // probe.
  std::string_view program;
  std::vector<std::string> args;
};

// Lists the protocols that are tested by running a program; an empty result sends the test on to
// an adapter. For opencode only the version is asked, so its success shows that the program runs
// and says nothing about a login.
std::optional<CliProbe> cli_probe_for(std::string_view protocol_id) {
  if (protocol_id == "claude-code") return CliProbe{"claude", {"auth", "status"}};
  if (protocol_id == "codex") return CliProbe{"codex", {"login", "status"}};
  if (protocol_id == "opencode") return CliProbe{"opencode", {"--version"}};
  return std::nullopt;
}

// Asks the CLI on the host whether it is installed and logged in.
boost::asio::awaitable<CallResult> test_cli_provider_connection(
    const ProviderConnection& connection, const CliProbe& probe) {
  std::string program(probe.program);
  // For these connections the base URL field holds the program to run instead of an address, and
  // it replaces the default name.
  if (auto path = given(connection.base_url)) program = std::move(*path);
  // Finding the program runs host probes, which block.
  auto build = [program, args = probe.args] {
    // When the lookup finds nothing, the name itself is used, so a missing program shows up as a
    // failed run below.
    auto cmd = assistant::providers::build_host_cli_command(
        host::resolve_command_path(program).value_or(program), {}, std::nullopt);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  };
  proc::Command command = co_await rt::blocking(std::move(build));
  proc::RunOptions options;
  options.timeout = kCliProbeLimit;
  options.max_output_bytes = kCliProbeOutputLimit;
  VELK_CO_TRY_FMT(auto ran, co_await proc::run(std::move(command), std::move(options)),
                  "Failed to run `{}`", program);

  const std::string out = trimmed(config::lossy_utf8(ran.stdout_text));
  // The reason is taken from stderr, or from stdout when stderr is blank. With both blank the
  // `error` text is present but empty.
  if (!ran.success()) {
    std::string err = trimmed(config::lossy_utf8(ran.stderr_text));
    co_return test_result(false, err.empty() ? out : err);
  }
  if (connection.protocol_id == "claude-code") {
    auto status = json::parse(config::lossy_utf8(ran.stdout_text));
    if (!status)
      co_return std::unexpected(
          fmt::format("Claude auth status returned invalid JSON: {}", status.error().text()));
    // Only the JSON value true counts as logged in: a reply that is no object, a missing field and
    // the text "true" are all read as not logged in. The object check must come first, as the
    // lookups after it need one.
    const bool logged_in =
        status->is_object() && status->contains("loggedIn") && (*status)["loggedIn"] == Json(true);
    if (!logged_in) co_return test_result(false, "Claude Code is installed but not logged in");
  } else if (connection.protocol_id == "codex") {
    // The search minds letter case: output with "Logged in" passes, while "Not logged in" does
    // not, because its l is small.
    if (config::lossy_utf8(ran.stdout_text).find("Logged in") == std::string::npos)
      co_return test_result(false, "Codex CLI is installed but not logged in");
  }
  co_return test_result(true);
}

// One minimal completion, read only until the provider answers.
boost::asio::awaitable<Json> completion_test(ProviderAdapter& adapter,
                                             const ProviderConnection& connection) {
  assistant::providers::CompletionRequest request;
  request.run_id = "test:" + connection.id;
  request.session_id = "test-session:" + connection.id;
  request.model = connection.model_id;
  request.messages = {{assistant::MessageRole::User, {assistant::content_part::Text{"hi"}}}};
  request.temperature = 0.0f;
  // One token is enough, since the first piece of text already settles the test.
  request.max_tokens = 1;
  auto stream = co_await adapter.stream_completion(connection, std::move(request));
  if (!stream) {
    const std::string text = stream.error().text();
    log::error(
        kProviderConnectionsTarget, "Provider connection test failed",
        {log::kv("connection_id", connection.id), log::kv("connection_name", connection.name),
         log::kv("protocol_id", connection.protocol_id),
         log::kv("base_url", connection.base_url.value_or("")), log::kv("error", text)});
    co_return test_result(false, text);
  }
  // The first error, text or end event decides, and events of other kinds are passed over.
  // Returning early leaves the rest of the stream unread; a stream that ends before any such event
  // falls through to the last line.
  while (auto item = co_await (*stream)->next()) {
    if (!*item) {
      const std::string text = item->error().text();
      log::error(kProviderConnectionsTarget, "Completion test stream error",
                 {log::kv("connection_id", connection.id), log::kv("error", text)});
      co_return test_result(false, text);
    }
    const auto& event = **item;
    if (const auto* e = std::get_if<pe::Error>(&event)) {
      log::error(kProviderConnectionsTarget, "Completion test returned provider error",
                 {log::kv("connection_id", connection.id), log::kv("error", e->text)});
      co_return test_result(false, e->text);
    }
    if (std::holds_alternative<pe::TextDelta>(event) || std::holds_alternative<pe::Done>(event)) {
      log::info(kProviderConnectionsTarget, "Provider connection test succeeded (via completion)",
                {log::kv("connection_id", connection.id)});
      co_return test_result(true);
    }
  }
  co_return test_result(false, "No response received from provider");
}

// --- create and update -------------------------------------------------------

const assistant::providers::registry::ProviderDescriptor* descriptor_of(
    std::string_view protocol_id) {
  for (const auto& d : assistant::providers::registry::supported_providers())
    if (d.id == protocol_id) return &d;
  return nullptr;
}

// Both callers run this before they touch the keyring, so a refused mode leaves the stored keys as
// they were.
std::expected<void, std::string> check_auth_mode(
    const assistant::providers::registry::ProviderDescriptor& d, AuthMode mode) {
  if (std::find(d.supported_auth_modes.begin(), d.supported_auth_modes.end(), mode) ==
      d.supported_auth_modes.end())
    return std::unexpected(
        fmt::format("Provider '{}' does not support the requested auth mode", d.id));
  return {};
}

// Jobs for the blocking pool: the keyring's D-Bus exchange and the
// configuration's save block. Each is made into a named value first and
// then moved into rt::blocking, never built inside the co_await itself: a
// closure made there as a temporary was destroyed from a stale copy by the
// compiler's coroutine lowering (a crash in its destructor).
auto store_job(std::string account, std::string secret) {
  // The job owns its strings because it runs on another thread, and it makes the storage object
  // there too, so the whole keyring exchange happens inside the blocking pool.
  return [account = std::move(account), secret = std::move(secret)] {
    return ProviderSecretStorage().set_secret(account, secret);
  };
}

auto clear_job(std::string account) {
  return [account = std::move(account)] { return ProviderSecretStorage().clear_secret(account); };
}

auto read_job(std::string account) {
  return [account = std::move(account)] { return ProviderSecretStorage().get_secret(account); };
}

// One configuration change, which saves the file.
template <class F>
auto config_job(State state, F change) {
  // Holding the state pointer keeps the application state alive until the job has run. The result
  // is nested: the outer layer tells whether the manager could be reached, the inner one whether
  // the change was made, and callers have to check both.
  return [state = std::move(state), change = std::move(change)]() mutable {
    return state->config_manager.with(change);
  };
}

}  // namespace

// Looks for the cheapest proof first. A CLI protocol is settled by its status command. Otherwise a
// live model list that names the connection's model is enough; if the model is not listed, the
// list fails, or there is no live list, one tiny completion decides.
boost::asio::awaitable<CallResult> provider_connection_test(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  VELK_CO_TRY(auto found, find_connection(*app.state, id));
  if (!found) co_return std::unexpected(not_found(id));
  const ProviderConnection connection = std::move(*found);
  log::info(
      kProviderConnectionsTarget, "Testing provider connection",
      {log::kv("connection_id", connection.id), log::kv("connection_name", connection.name),
       log::kv("protocol_id", connection.protocol_id), log::kv("model_id", connection.model_id),
       log::kv("base_url", connection.base_url.value_or("")),
       log::kv("auth_mode", auth_mode_name(connection.auth_mode))});

  if (auto probe = cli_probe_for(connection.protocol_id))
    co_return co_await test_cli_provider_connection(connection, *probe);

  auto adapter = assistant::providers::registry::resolve_adapter(connection.protocol_id);
  if (!adapter) {
    log::error(
        kProviderConnectionsTarget, "Failed to resolve provider adapter",
        {log::kv("protocol_id", connection.protocol_id), log::kv("error", adapter.error().text())});
    co_return std::unexpected(adapter.error().text());
  }

  // A curated list proves nothing about the endpoint: only a completion does.
  auto entry = assistant::providers::catalog::get_entry(connection.provider_id);
  // A provider without a catalogue entry counts as having a live list, so its endpoint is asked;
  // only an entry that states None skips the request.
  const bool live_models =
      !entry || !std::holds_alternative<assistant::providers::catalog::models_endpoint::None>(
                    entry->models_endpoint_style);
  if (!live_models) {
    log::info(
        kProviderConnectionsTarget,
        "Skipping model-list test for provider without a live models endpoint",
        {log::kv("connection_id", connection.id), log::kv("provider_id", connection.provider_id)});
  } else {
    auto models = co_await (*adapter)->list_models(connection);
    const auto listed = [&](const ModelInfo& m) { return m.id == connection.model_id; };
    // The test for a failed list has to come first, as there is nothing to search then.
    if (models && std::ranges::any_of(*models, listed)) {
      log::info(kProviderConnectionsTarget, "Provider connection test succeeded (via list_models)",
                {log::kv("connection_id", connection.id), log::kv("model_count", models->size())});
      co_return test_result(true);
    }
    if (models) {
      // Endpoints answer to aliases they do not list, so only a request
      // with the model settles it; a refusal names the model, which is
      // what the user has to change.
      log::warn(kProviderConnectionsTarget,
                "Model not in the endpoint's model list, trying a completion",
                {log::kv("connection_id", connection.id), log::kv("model_id", connection.model_id),
                 log::kv("model_count", models->size())});
      Json verdict = co_await completion_test(**adapter, connection);
      // A success is passed on as it is. On each failure completion_test sets an `error` text,
      // which is why it can be read as a string here without a check.
      if (verdict["success"] != Json(true))
        verdict["error"] = fmt::format(
            "The model \"{}\" is not in the endpoint's model list and a request with it failed: {}",
            connection.model_id, verdict["error"].get<std::string>());
      co_return verdict;
    }
    log::warn(kProviderConnectionsTarget, "list_models failed, falling back to completion test",
              {log::kv("connection_id", connection.id), log::kv("error", models.error().text())});
  }
  // Reached without a live list or after a failed one. The list's error is only logged, and the
  // completion's verdict is the whole answer.
  co_return co_await completion_test(**adapter, connection);
}

boost::asio::awaitable<CallResult> provider_descriptor_models(AppHandle, Args args) {
  VELK_CO_TRY(auto provider_id, args.req<std::string>("providerId"));
  auto models = assistant::providers::cli::models_for_provider(provider_id);
  if (!models)
    co_return std::unexpected(fmt::format("No static model list for provider '{}'", provider_id));
  co_return json::to_value(*models);
}

boost::asio::awaitable<CallResult> provider_connection_list_models(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  VELK_CO_TRY(auto found, find_connection(*app.state, id));
  if (!found) co_return std::unexpected(not_found(id));
  // A protocol with a fixed list is answered from it, without an adapter or a request.
  if (auto fixed = assistant::providers::cli::models_for_provider(found->protocol_id))
    co_return json::to_value(*fixed);
  VELK_CO_TRY_MAP(auto models, co_await list_models_of(*found), error_text);
  co_return json::to_value(models);
}

// Gives the page a hint of the stored key and not the key itself. Null covers an unknown id, a
// subscription login, a keyring that cannot be read, an entry without a key, and a key that yields
// no hint.
boost::asio::awaitable<CallResult> provider_connection_secret_hint(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  VELK_CO_TRY(auto found, find_connection(*app.state, id));
  if (!found || found->auth_mode == AuthMode::SubscriptionLogin) co_return Json(nullptr);
  auto job = read_job(found->secret_ref);
  auto stored = co_await rt::blocking(std::move(job));
  // The outer layer is the keyring's answer, the inner one whether a key is there; both must hold
  // before the double dereference below.
  if (!stored || !*stored) co_return Json(nullptr);
  auto hint = keyring::secret_hint(**stored);
  co_return hint ? Json(*hint) : Json(nullptr);
}

boost::asio::awaitable<CallResult> provider_connection_list(AppHandle app, Args) {
  VELK_CO_TRY(auto config, app.state->app_config());
  co_return json::to_value(config.provider_connections);
}

boost::asio::awaitable<CallResult> provider_connection_get(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  VELK_CO_TRY(auto found, find_connection(*app.state, id));
  // An unknown id gives null here, where the test and the model list return an error.
  co_return found ? json::to_value(*found) : Json(nullptr);
}

// Checks the request, stores the key, then saves the record. If the save fails, the key is taken
// out again, so a connection appears either whole or not at all as far as the keyring allows.
boost::asio::awaitable<CallResult> provider_connection_create(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<assistant::providers::CreateProviderConnectionRequest>("request"));
  const auto* descriptor = descriptor_of(req.protocol_id);
  if (!descriptor)
    co_return std::unexpected(fmt::format("Unsupported provider: {}", req.protocol_id));
  const AuthMode mode = req.auth_mode.value_or(AuthMode::DeveloperApiKey);
  VELK_CO_TRY_VOID(check_auth_mode(*descriptor, mode));

  ProviderConnection c;
  c.id = new_uuid();
  // Derived from the fresh id, so each new connection gets a keyring entry of its own.
  c.secret_ref = connection_secret_ref(c.id);
  // A blank provider id falls back to the protocol: with protocol "p1" and provider "  " the
  // record says "p1".
  c.provider_id = given(req.provider_id).value_or(req.protocol_id);

  bool stored_key = false;
  if (mode == AuthMode::DeveloperApiKey) {
    auto entry = assistant::providers::catalog::get_entry(c.provider_id);
    // A provider missing from the catalogue is taken to need a key; only an entry that says
    // otherwise lets a connection be made without one.
    const bool key_required = !entry || entry->requires_api_key;
    if (auto key = given(req.api_key)) {
      auto job = store_job(c.secret_ref, std::move(*key));
      VELK_CO_TRY_VOID_FMT(co_await rt::blocking(std::move(job)),
                           "Failed to store provider credential");
      stored_key = true;
    } else if (key_required) {
      co_return std::unexpected("API key is required for this provider");
    }
  }

  c.name = trimmed(req.name);
  c.protocol_id = req.protocol_id;
  c.auth_mode = mode;
  c.base_url = given(req.base_url);
  c.model_id = trimmed(req.model_id);
  c.account_label = given(req.account_label);
  c.enabled = true;
  c.created_at = c.updated_at = now_ms();

  // Captures a copy, because `c` is still needed afterwards for the cleanup and the answer.
  auto add = config_job(app.state, [c](ConfigManager& m) { return m.add_provider_connection(c); });
  auto added = co_await rt::blocking(std::move(add));
  std::optional<std::string> failure;
  if (!added)
    failure = std::move(added.error());
  else if (!*added)
    failure = fmt::format("Failed to create provider connection: {}", added->error().text());
  if (failure) {
    // No record refers to the key any more; it must not stay behind.
    if (stored_key) {
      // The outcome is dropped on purpose: the failed save is the error the user has to see.
      auto job = clear_job(c.secret_ref);
      (void)co_await rt::blocking(std::move(job));
    }
    co_return std::unexpected(std::move(*failure));
  }
  co_return json::to_value(c);
}

// Builds a whole new record from the request and carries over just the id, the key reference and
// the creation time, with the old auth mode and provider id as fallbacks. The keyring is settled
// first and the record replaced last.
boost::asio::awaitable<CallResult> provider_connection_update(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<assistant::providers::UpdateProviderConnectionRequest>("request"));
  VELK_CO_TRY(auto found, find_connection(*app.state, req.id));
  if (!found) co_return std::unexpected(not_found(req.id));
  const ProviderConnection stored = std::move(*found);
  const auto* descriptor = descriptor_of(req.protocol_id);
  if (!descriptor)
    co_return std::unexpected(fmt::format("Unsupported provider: {}", req.protocol_id));
  const AuthMode mode = req.auth_mode.value_or(stored.auth_mode);
  VELK_CO_TRY_VOID(check_auth_mode(*descriptor, mode));

  ProviderConnection c;
  c.id = req.id;
  c.name = trimmed(req.name);
  c.protocol_id = req.protocol_id;
  // The request's provider id wins, then the stored one, and the protocol id serves when both are
  // empty.
  if (auto p = given(req.provider_id))
    c.provider_id = std::move(*p);
  else if (!stored.provider_id.empty())
    c.provider_id = stored.provider_id;
  else
    c.provider_id = req.protocol_id;
  c.auth_mode = mode;
  // Not filled from the old record: leaving the base URL out of an update removes it, which may
  // count as a change of endpoint below.
  c.base_url = given(req.base_url);
  c.secret_ref = stored.secret_ref;
  c.model_id = trimmed(req.model_id);
  c.account_label = given(req.account_label);
  c.enabled = req.enabled;
  c.created_at = stored.created_at;
  c.updated_at = now_ms();

  auto key = given(req.api_key);
  // A new key goes under the existing reference. A key sent with another auth mode is ignored, and
  // the endpoint check in the other branch then applies. With no new key and the same endpoint,
  // the keyring is left alone.
  if (key && mode == AuthMode::DeveloperApiKey) {
    auto job = store_job(c.secret_ref, std::move(*key));
    VELK_CO_TRY_VOID_FMT(co_await rt::blocking(std::move(job)),
                         "Failed to store provider credential");
  } else if (!same_endpoint(stored, c.base_url, c.provider_id) && !descriptor->is_cli_backed) {
    // The stored key was given for the old endpoint; the new one does not get
    // it. A keyring that cannot be read holds nothing an adapter could send.
    auto job = read_job(c.secret_ref);
    auto old_key = co_await rt::blocking(std::move(job));
    // Clearing happens only when a key was really found, and a failure to clear ends the update.
    // The new endpoint is thus not recorded while the old key is known to be still in place.
    if (old_key && *old_key) {
      auto job = clear_job(c.secret_ref);
      auto cleared = co_await rt::blocking(std::move(job));
      if (!cleared)
        co_return std::unexpected(
            fmt::format("Failed to clear provider credential: {}", cleared.error().text()));
    }
  }

  auto replace =
      config_job(app.state, [c](ConfigManager& m) { return m.update_provider_connection(c); });
  VELK_CO_TRY(auto replaced, co_await rt::blocking(std::move(replace)));
  if (!replaced)
    co_return std::unexpected(
        fmt::format("Failed to update provider connection: {}", replaced.error().text()));
  co_return json::to_value(c);
}

// Refuses while an agent still names the connection. After that the key goes first and the record
// second: the record holds the key's reference, so if clearing fails, the record is still there
// and the delete can be tried again.
boost::asio::awaitable<CallResult> provider_connection_delete(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("id"));
  State state = app.state;
  // Only the locators are copied out under the index lock; the workspace files are read later on
  // the blocking pool, with the lock released.
  VELK_CO_TRY_MAP(auto locators, state->workspace_index->read([](const WorkspaceIndex& index) {
    return index.locators_sorted();
  }),
                  index_lock_error);

  auto count_users = [locators = std::move(locators), id] {
    std::size_t users = 0;
    for (const auto& locator : locators) {
      auto loaded = config::workspace_config::load(locator.root);
      if (!loaded) continue;
      // The comparison adds at most one per agent, so the total counts agents and not mentions:
      // lists of {x, x}, {x} and {y} give 2 users of x.
      for (const auto& agent : loaded->agents)
        users += std::count(agent.provider_connection_ids.begin(),
                            agent.provider_connection_ids.end(), id) > 0;
    }
    return users;
  };
  const std::size_t users = co_await rt::blocking(std::move(count_users));
  if (users > 0)
    co_return std::unexpected(
        fmt::format("Cannot delete provider connection while used by {} agent(s)", users));

  VELK_CO_TRY(auto found, find_connection(*state, id));
  // An unknown id is no error here: there is no key to clear, and the answer is whatever the
  // removal below reports.
  if (found) {
    auto job = clear_job(found->secret_ref);
    VELK_CO_TRY_VOID_FMT(co_await rt::blocking(std::move(job)),
                         "Failed to clear provider credential");
  }
  auto remove =
      config_job(state, [id](ConfigManager& m) { return m.remove_provider_connection(id); });
  VELK_CO_TRY(auto removed, co_await rt::blocking(std::move(remove)));
  if (!removed)
    co_return std::unexpected(
        fmt::format("Failed to delete provider connection: {}", removed.error().text()));
  co_return Json(*removed);
}

// Lists the models for settings that may not be saved yet, using a temporary connection that is
// never written to the configuration. A key typed into the form is lent to the adapter through a
// keyring entry that is cleared after the request.
boost::asio::awaitable<CallResult> provider_catalog_probe_models(AppHandle app, Args args) {
  VELK_CO_TRY(auto req, args.req<assistant::providers::ProbeModelsRequest>("request"));
  if (auto fixed = assistant::providers::cli::models_for_provider(req.protocol_id))
    co_return json::to_value(*fixed);

  std::optional<ProviderConnection> saved;
  if (auto connection_id = given(req.connection_id)) {
    VELK_CO_TRY(saved, find_connection(*app.state, *connection_id));
    if (!saved) co_return std::unexpected(not_found(*connection_id));
  }

  const std::string probe_id = new_uuid();
  // The fresh id keeps this entry apart from those of saved connections, so trying out a new key
  // cannot overwrite a saved one.
  const std::string probe_ref = fmt::format("provider-probe::{}", probe_id);
  const auto key = given(req.api_key);
  if (key) {
    auto job = store_job(probe_ref, *key);
    VELK_CO_TRY_VOID_FMT(co_await rt::blocking(std::move(job)), "Failed to store probe credential");
  }

  ProviderConnection c;
  c.id = saved ? saved->id : probe_id;
  c.name = "probe";
  c.protocol_id = req.protocol_id;
  c.provider_id = given(req.provider_id).value_or(saved ? saved->provider_id : req.protocol_id);
  c.auth_mode = saved ? saved->auth_mode : AuthMode::DeveloperApiKey;
  c.base_url = given(req.base_url);
  // Must come before the endpoint comparison: a request without a URL means the saved address, and
  // would otherwise look like a different one.
  if (!c.base_url && saved) c.base_url = saved->base_url;
  // The saved key goes only to the endpoint it was saved with.
  const bool saved_key_fits = saved && same_endpoint(*saved, c.base_url, c.provider_id);
  // Three cases: a typed key is read from the probe entry; without one, a matching endpoint uses
  // the saved key; for another endpoint the reference names a probe entry in which nothing was
  // stored. With "host/v1" saved, "host/v1/" still matches and "other/v1" does not, provided the
  // provider id is the same.
  c.secret_ref = !key && saved_key_fits ? saved->secret_ref : probe_ref;
  c.model_id = saved ? saved->model_id : std::string();
  if (saved) c.account_label = saved->account_label;
  c.created_at = saved ? saved->created_at : 0;
  c.updated_at = saved ? saved->updated_at : 0;
  c.enabled = true;

  // The result is held back and not checked yet, so that the temporary key is cleared after a
  // failed request too. An early return here would leave it in the keyring.
  auto models = co_await list_models_of(c);
  if (key) {
    auto job = clear_job(probe_ref);
    (void)co_await rt::blocking(std::move(job));
  }
  VELK_CO_TRY_MAP(auto listed, std::move(models), error_text);
  co_return json::to_value(listed);
}

boost::asio::awaitable<CallResult> provider_catalog_list(AppHandle, Args) {
  co_return json::to_value(assistant::providers::catalog::catalog_entries());
}

boost::asio::awaitable<CallResult> provider_connection_list_available(AppHandle, Args) {
  co_return json::to_value(assistant::providers::registry::supported_providers());
}

}  // namespace velk::commands
