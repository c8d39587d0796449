/*
 * Builds the application state and answers the questions that commands and background tasks put to
 * it. Many methods pass straight to the workspace lookup, approval or database functions, handing
 * over this object where those need it. The logic kept here reads two shared stores: the
 * configuration, copied out under its lock, and the workspace index, read or changed in short
 * locked sections. Database pools reach the index in two ways: on first use, or from the outcome
 * of a start-up open. In both, the open comes first and the index lock is taken afterwards just to
 * attach the pool.
 */
#include "app/app_state.h"

#include <fmt/format.h>

#include <utility>

#include "assistant/store/recovery.h"
#include "config/paths.h"
#include "core/try.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "workspaces/lookup.h"
#include "workspaces/roster.h"

namespace velk {

AppState::AppState(ConfigManager config, mcp::McpClientManager mcp,
                   agents::SharedScheduler scheduler, WorkspaceIndex index)
    : config_manager(std::move(config)),
      mcp_manager(std::move(mcp)),
      scheduler(std::move(scheduler)),
      workspace_index(std::make_shared<RwGuarded<WorkspaceIndex>>(std::move(index))) {}

// Delegates to the full constructor, so every member is ready before the body runs. By then
// `config` has been moved from, which is why the body reads the configuration back through
// app_config().
AppState::AppState(ConfigManager config, WorkspaceIndex index)
    : AppState(std::move(config), mcp::McpClientManager{}, agents::create_shared_scheduler(),
               std::move(index)) {
  auto copy = app_config();
  // Nobody else can hold either lock yet.
  if (copy) (*mcp_manager.try_lock())->sync_from_config(*copy);
}

// Two failures fold into one answer: a failed index read gives none here, and an unknown id gives
// none through the index's own result. Callers can't tell them apart.
std::optional<std::filesystem::path> AppState::workspace_root(std::string_view id) const {
  auto root = workspace_index->read([&](const WorkspaceIndex& index) { return index.root(id); });
  if (!root) return std::nullopt;
  return std::move(*root);
}

std::expected<ProviderConnection, std::string> AppState::provider_connection(
    std::string_view connection_id) {
  return workspaces::lookup::provider_connection(*this, connection_id);
}

std::expected<AppConfig, std::string> AppState::app_config() { return app_config("Lock error"); }

std::expected<AppConfig, std::string> AppState::app_config(std::string_view lock_error) {
  return config_manager.with([](ConfigManager& manager) { return manager.get(); }, lock_error);
}

// Opens without touching the index: unlike workspace_db, nothing is attached here, so the caller
// gets a pool the index doesn't know from this call.
boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>
AppState::open_new_workspace_db(std::filesystem::path root) {
  co_return co_await open_workspace_db(std::move(root));
}

boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
AppState::fresh_execution(const assistant::AssistantSession& session) {
  co_return co_await workspaces::lookup::fresh_execution_for_session(*this, session);
}

std::optional<std::string> AppState::agent_description(std::string_view workspace_id,
                                                       std::string_view agent_id) {
  return workspaces::workspace_agent_runtime_description(*this, workspace_id, agent_id);
}

std::expected<std::vector<WorkspaceLocator>, std::string> AppState::known_workspaces() const {
  return workspace_index->read([](const WorkspaceIndex& index) { return index.locators_sorted(); });
}

// None means the configuration could not be read, which is distinct from false, a scheduler that
// is not paused.
std::optional<bool> AppState::scheduler_paused() {
  auto config = app_config();
  if (!config) return std::nullopt;
  return config->scheduler_paused;
}

boost::asio::awaitable<
    std::expected<std::optional<assistant::tools::PathGrantDecision>, std::string>>
AppState::ask_path_grant(const AppHandle& app, std::string run_id, rt::CancellationToken run_cancel,
                         assistant::tools::PathGrantRequest request) {
  co_return co_await assistant::approvals::await_path_grant(
      app, std::move(run_id), std::move(run_cancel), std::move(request));
}

std::shared_ptr<assistant::AssistantServices> AppHandle::services() const {
  if (services_double) return services_double;
  if (!state) return nullptr;
  // Shares ownership with `state`, so a holder of the services keeps the whole AppState alive.
  return std::shared_ptr<assistant::AssistantServices>(state, state.get());
}

std::shared_ptr<workspaces::WorkspaceServices> AppHandle::workspace_services() const {
  return state;
}

// Needs a handle whose state is set, since it is dereferenced unchecked. The reference is valid
// only as long as that state lives.
app_updates::AppUpdateRuntime& AppHandle::update_runtime() const { return state->app_updates; }

std::expected<std::filesystem::path, std::string> AppState::workspace_create_target(
    std::optional<std::string_view> requested) {
  VELK_TRY(auto config, app_config());
  auto configured = config.expanded_workspace_dirs();

  if (requested) {
    auto wanted = paths::expand_tilde(std::filesystem::path(*requested));
    for (const auto& dir : configured) {
      // Answers the caller's spelling after tilde expansion, not the configured one; same_path
      // decides only whether the two match.
      if (paths::same_path(wanted, dir)) return wanted;
    }
    return std::unexpected(
        fmt::format("Workspace directory is not configured: {}", wanted.string()));
  }
  // Without a request there must be exactly one candidate: none configured, or two, both end in
  // the error below.
  if (configured.size() == 1) return configured.front();
  return std::unexpected(std::string("Workspace directory must be selected."));
}

boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>>
AppState::workspace_db(std::string id) {
  VELK_CO_TRY_MAP(auto attached, workspace_index->read([&](const WorkspaceIndex& index) {
    return index.pool(id);
  }),
                  index_lock_error);
  // The usual path once a pool is attached: no root lookup and no open.
  if (attached) co_return std::move(attached);

  auto root = workspace_root(id);
  if (!root) co_return std::unexpected(fmt::format("Workspace {} not found", id));

  // No lock is held across the open; a concurrent first use of the same
  // workspace joins this open inside the db layer and gets the same pool.
  VELK_CO_TRY(auto opened, co_await open_workspace_db(std::move(*root)));

  // Attached only after a successful open, so a failed one leaves the index as it was and a later
  // call tries again. `id` is a by-value parameter, kept in the coroutine's frame, so it is still
  // valid here after the wait.
  VELK_CO_TRY_VOID_MAP(
      workspace_index->with([&](WorkspaceIndex& index) { index.attach_pool(id, opened); }),
      index_lock_error);
  co_return std::move(opened);
}

boost::asio::awaitable<std::expected<std::shared_ptr<db::Pool>, std::string>> open_workspace_db(
    std::filesystem::path root, db::OpeningThreads* threads) {
  std::vector<db::RecoveryStep> recovery{&assistant::store::recover_stale_runs};
  co_return co_await db::init_workspace_db(std::move(root), std::move(recovery), threads);
}

std::expected<void, std::string> attach_workspace_db_result(const SharedWorkspaceIndex& index,
                                                            WorkspaceDbOutcome outcome) {
  // Failure has two levels. An error in `outcome` itself means the task broke, and is passed on;
  // an error in its `pool` means only this workspace failed to open, and counts as success below.
  if (!outcome) {
    return std::unexpected(
        fmt::format("Workspace DB initialization task failed: {}", outcome.error()));
  }
  if (!outcome->pool) return {};
  VELK_TRY_VOID_MAP(index->with([&](WorkspaceIndex& idx) {
    idx.attach_pool(std::move(outcome->id), std::move(*outcome->pool));
  }),
                    index_lock_error);
  return {};
}

}  // namespace velk
