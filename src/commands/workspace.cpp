#include "commands/workspace.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <utility>

#include "app_state.h"
#include "config/text.h"
#include "config/workspace_agent.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"

namespace velk::commands {

namespace {

constexpr std::string_view kTarget = "velk_lib::commands::workspace";

// How long a delete waits for the runs it cancelled to record their end.
constexpr auto kCancelledRunsWait = std::chrono::seconds(10);
constexpr auto kCancelledRunsPoll = std::chrono::milliseconds(50);

constexpr std::string_view kActiveStatuses = R"(('"queued"', '"running"', '"waiting_for_tool"'))";

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> active_run_ids(
    const std::shared_ptr<db::Pool>& pool) {
  auto query = [](SQLite::Database& db) {
    SQLite::Statement q(db, fmt::format("SELECT id FROM assistant_runs WHERE status IN {} ORDER BY id",
                                        kActiveStatuses));
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  };
  auto ids = co_await pool->run(std::move(query));
  if (!ids)
    co_return std::unexpected(
        fmt::format("Failed to check workspace for active runs: {}", ids.error().text()));
  co_return std::move(*ids);
}

// A workspace with active runs is deleted only once they have ended: runs
// that this process runs are cancelled and given a moment to record their
// end; a run that nobody here runs, or one that does not end in time, keeps
// the workspace.
boost::asio::awaitable<std::expected<void, std::string>> settle_active_runs(
    AppState& state, const std::string& id, const std::shared_ptr<db::Pool>& pool) {
  VELK_CO_TRY(auto active, co_await active_run_ids(pool));
  if (active.empty()) co_return std::expected<void, std::string>{};
  const auto refused = fmt::format(
      "Workspace {} has an active run. Cancel or wait for it to finish before deleting the "
      "workspace.",
      id);
  bool all_cancelled = true;
  for (const auto& run_id : active) all_cancelled = state.run_canceller->cancel_run(run_id) && all_cancelled;
  if (!all_cancelled) co_return std::unexpected(refused);

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kCancelledRunsWait;
  while (!active.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(refused);
    timer.expires_after(kCancelledRunsPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
    VELK_CO_TRY(active, co_await active_run_ids(pool));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

namespace workspace {

std::expected<std::string, std::string> resolve_workspace_id(const AppState& state,
                                                             std::optional<std::string_view> id) {
  if (id) {
    auto trimmed = config::trim_white_space(*id);
    if (!trimmed.empty() && (trimmed != "default" || state.workspace_root("default")))
      return std::string(trimmed);
  }
  auto first = state.workspace_index->read([](const WorkspaceIndex& index) -> std::optional<std::string> {
    const auto& ids = index.ids_by_recency();
    for (const auto& candidate : ids)
      if (index.locator(candidate)) return candidate;
    return std::nullopt;
  });
  if (!first) return std::unexpected(index_lock_error(first.error()));
  if (!*first) return std::unexpected(std::string("No workspace is available."));
  return std::move(**first);
}

std::expected<WorkspaceDescriptor, std::string> resolve_workspace_descriptor(
    AppState& state, std::optional<std::string_view> id) {
  VELK_TRY(auto resolved, resolve_workspace_id(state, id));
  VELK_TRY(auto loaded, workspace_agents::load_workspace_config(state, resolved));
  auto& [root, config] = loaded;

  WorkspaceDescriptor d;
  d.id = std::move(resolved);
  d.title = std::move(config.title);
  d.root = std::move(root);
  if (const WorkspaceAgent* agent = config.find_agent(config.default_agent_id)) {
    d.provider_connection_ids = agent->provider_connection_ids;
    d.selected_mcp_server_ids = config::workspace_config::enabled_mcp_ids(agent->selected_mcp_servers);
    d.disabled_mcp_server_ids = config::workspace_config::disabled_mcp_ids(agent->selected_mcp_servers);
    d.execution = agent->execution;
    d.default_agent_name = agent->name;
  } else {
    if (config.preferred_provider_connection_id)
      d.provider_connection_ids.push_back(*config.preferred_provider_connection_id);
    d.execution = ExecutionCapabilityConfig::defaults();
    d.execution.web.enabled = true;
  }
  return d;
}

std::expected<void, std::string> ensure_agent_workspace_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root / ".velk" / "memory" / "journal", ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to prepare agent workspace {}: {}", root.string(),
                                       files::os_error(ec.value())));
  return {};
}

std::expected<std::filesystem::path, std::string> resolve_agent_workspace_root(
    AppState& state, std::string_view id) {
  VELK_TRY(auto descriptor, resolve_workspace_descriptor(state, id));
  if (!descriptor.root)
    return std::unexpected(std::string("This workspace does not expose a filesystem root"));
  VELK_TRY_VOID(ensure_agent_workspace_root(*descriptor.root));
  return std::move(*descriptor.root);
}

boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_config_for_id(
    std::shared_ptr<AppState> state, std::string workspace_id, workspace_agents::ConfigEdit edit) {
  co_return co_await workspace_agents::update_workspace_config(std::move(state), std::move(workspace_id),
                                                               std::move(edit));
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_workspace(
    std::shared_ptr<AppState> state, std::string title, setup::OpenWorkspaceDb open) {
  const std::string id = new_uuid();
  const std::string manager_id = new_uuid();
  const std::int64_t now = now_ms();

  VELK_CO_TRY(auto target, state->workspace_create_target(std::nullopt));
  const std::filesystem::path root = target / id;

  auto make_dirs = [root]() -> std::expected<void, std::string> {
    // `.velk` is private like every workspace's; what is below it takes the
    // default mode.
    auto made = files::create_private_dir(root / ".velk");
    std::error_code ec;
    if (made) std::filesystem::create_directories(root / ".velk" / "memory" / "journal", ec);
    if (!made) return std::unexpected(fmt::format("Failed to create workspace directory: {}", made.error()));
    if (ec)
      return std::unexpected(
          fmt::format("Failed to create workspace directory: {}", files::os_error(ec.value())));
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(make_dirs)));

  auto config = WorkspaceConfig::create(id, title, now, manager_id);
  VELK_CO_TRY(auto app_config, workspace_agents::app_config(*state));
  config.attach_default_provider(app_config.provider_connections, now);

  auto save = [root, config]() -> std::expected<void, std::string> {
    if (auto saved = config::workspace_config::save(root, config); !saved)
      return std::unexpected(saved.error().text());
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(save)));

  if (!open) open = [](std::filesystem::path r) { return open_workspace_db(std::move(r)); };
  auto pool = co_await open(root);
  if (!pool) co_return std::unexpected(std::move(pool.error()));

  auto inserted = state->workspace_index->with([&](WorkspaceIndex& index) { index.insert_config(root, config); });
  if (!inserted) co_return std::unexpected(index_lock_error(inserted.error()));
  auto attached = state->workspace_index->with([&](WorkspaceIndex& index) { index.attach_pool(id, *pool); });
  if (!attached) co_return std::unexpected(index_lock_error(attached.error()));

  log::info(kTarget, "Created new general workspace", {log::kv("workspace_id", id), log::kv("title", title)});
  co_return id;
}

}  // namespace workspace

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args) {
  VELK_CO_TRY(auto given, args.opt<std::string>("title"));
  std::string title = given.value_or("New Workspace");
  VELK_CO_TRY(auto id, co_await workspace::create_workspace(app.state, std::move(title)));
  co_return Json(std::move(id));
}

boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  auto state = app.state;
  VELK_CO_TRY(auto id, workspace::resolve_workspace_id(*state, requested));

  {
    VELK_CO_TRY(auto pool, co_await state->workspace_db(id));
    VELK_CO_TRY_VOID(co_await settle_active_runs(*state, id, pool));
  }  // the command's own handle on the pool goes here

  auto removed = state->workspace_index->with([&](WorkspaceIndex& index) { return index.remove_workspace(id); });
  if (!removed) co_return std::unexpected(index_lock_error(removed.error()));
  if (!*removed) co_return std::unexpected(fmt::format("Workspace {} not found.", id));
  const std::filesystem::path root = std::move((*removed)->root);

  auto agent_ids_of = [root]() {
    std::vector<std::string> ids;
    if (auto loaded = config::workspace_config::load(root))
      for (const auto& agent : loaded->agents) ids.push_back(agent.id);
    return ids;
  };
  const auto agent_ids = co_await rt::blocking(std::move(agent_ids_of));
  if (!agent_ids.empty()) {
    auto scheduler = co_await state->scheduler->lock();
    for (const auto& agent_id : agent_ids) {
      scheduler->remove_instances_for_agent(agent_id);
      scheduler->definitions.erase(agent_id);
    }
  }

  auto remove_root = [root]() -> std::expected<void, std::string> {
    std::error_code ec;
    (void)std::filesystem::symlink_status(root, ec);
    if (ec) return {};  // already gone
    std::filesystem::remove_all(root, ec);
    if (ec)
      return std::unexpected(fmt::format("Failed to delete workspace directory {}: {}", root.string(),
                                         files::os_error(ec.value())));
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(remove_root)));

  auto canceller = state->run_canceller;
  PendingRequestPurger::CancelRun cancel = [canceller](std::string_view run_id) {
    return canceller->cancel_run(run_id);
  };
  auto approvals = co_await state->approvals_purger->purge_workspace_canceling_runs(id, cancel);
  auto grants = co_await state->path_grants_purger->purge_workspace_canceling_runs(id, cancel);
  const auto approvals_purged = approvals.size();
  const auto grants_purged = grants.size();
  std::vector<std::string> runs = std::move(approvals);
  runs.insert(runs.end(), grants.begin(), grants.end());
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());

  log::info(kTarget, "Deleted general workspace",
            {log::kv("workspace_id", id), log::kv("agents_cleared", agent_ids.size()),
             log::kv("approvals_purged", approvals_purged), log::kv("path_grants_purged", grants_purged),
             log::kv("runs_cancelled", runs.size())});
  co_return Json(nullptr);
}

namespace {

boost::asio::awaitable<CallResult> edit_resolved(AppHandle app, std::string requested,
                                                 workspace_agents::ConfigEdit edit) {
  VELK_CO_TRY(auto id, workspace::resolve_workspace_id(*app.state, requested));
  VELK_CO_TRY_VOID(co_await workspace::update_workspace_config_for_id(app.state, std::move(id), std::move(edit)));
  co_return Json(nullptr);
}

}  // namespace

boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto requested, args.req<std::string>("title"));
  std::string title(config::trim_white_space(requested));
  if (title.empty()) co_return std::unexpected(std::string("Workspace name cannot be empty."));
  if (scalar_count(title) > 100)
    co_return std::unexpected(std::string("Workspace name must be 100 characters or less."));
  workspace_agents::ConfigEdit edit = [title](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.title = title;
    config.updated_at = now_ms();
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto starred, args.req<bool>("starred"));
  workspace_agents::ConfigEdit edit = [starred](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.starred_at = starred ? now_ms() : 0;
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  workspace_agents::ConfigEdit edit = [](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.last_opened_at = now_ms();
    return {};
  };
  co_return co_await edit_resolved(app, std::move(id), std::move(edit));
}

boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args) {
  VELK_CO_TRY(auto id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto connection, args.req<std::string>("providerConnectionId"));
  const std::int64_t now = now_ms();
  workspace_agents::ConfigEdit edit = [connection, now](WorkspaceConfig& config) -> std::expected<void, std::string> {
    config.preferred_provider_connection_id = connection;
    if (WorkspaceAgent* agent = config.find_agent(config.default_agent_id)) {
      agent->provider_connection_ids = {connection};
      agent->updated_at = now;
    }
    config.updated_at = now;
    return {};
  };
  VELK_CO_TRY_VOID(co_await workspace::update_workspace_config_for_id(app.state, std::move(id), std::move(edit)));
  co_return Json(nullptr);
}

}  // namespace velk::commands
