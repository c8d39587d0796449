#include "commands/workspace.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "app_state.h"
#include "config/skills.h"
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
  // A refused delete cancels nothing: every run must be one this process
  // runs before any of them is cancelled.
  auto& runs = *state.run_canceller;
  for (const auto& run_id : active)
    if (!runs.is_registered(run_id)) co_return std::unexpected(refused);
  for (const auto& run_id : active) runs.cancel_run(run_id);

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
  // A delete names the workspace it removes: the aliases of the other
  // commands ("default", a blank id) would pick whichever was used last.
  // With no workspace at all the answer stays the usual one.
  const std::string named(config::trim_white_space(requested));
  if ((named.empty() || named == "default") && !state->workspace_root(named)) {
    VELK_CO_TRY_VOID(workspace::resolve_workspace_id(*state, requested));
    if (named.empty()) co_return std::unexpected(std::string("Workspace id cannot be empty."));
    co_return std::unexpected(fmt::format("Workspace {} not found", named));
  }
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


// ---- the roster ------------------------------------------------------------

namespace workspace {

namespace {

namespace wc = config::workspace_config;

bool has_visible(std::string_view text) { return !config::trim_white_space(text).empty(); }

// RFC 3339 in UTC; empty for an instant no calendar date in years 1 to 9999
// holds.
std::string rfc3339_or_empty(std::int64_t ms) {
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  if (ms < kFirst || ms > kLast) return {};
  constexpr std::int64_t kNsSafe = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms >= -kNsSafe && ms <= kNsSafe) return rfc3339_from_ms(ms);
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) out += fmt::format(".{:03}", time.subseconds().count());
  return out + "Z";
}

}  // namespace

WorkspaceAgentRow workspace_agent_row_from_config(const AppConfig& app, const WorkspaceConfig& config,
                                                  const WorkspaceAgent& agent) {
  WorkspaceAgentRow row;
  row.agent_id = agent.id;
  row.workspace_id = config.id;
  row.agent_definition_id = agent.id;
  row.role = agent.id == config.default_agent_id ? "manager" : "member";
  row.name = agent.name;
  row.description = agent.description;
  row.skill_ids = wc::refs_to_skill_ids(agent.selected_skills, app);
  row.selected_mcp_server_ids = wc::enabled_mcp_ids(agent.selected_mcp_servers);
  row.provider_connection_ids = agent.provider_connection_ids;
  row.execution = agent.execution;
  row.created_at = agent.created_at;
  row.updated_at = agent.updated_at;
  row.enabled = agent.enabled;
  return row;
}

WorkspaceAgentResponse workspace_agent_response_from_row(WorkspaceAgentRow row,
                                                         const std::optional<std::string>& default_agent_id) {
  WorkspaceAgentResponse r;
  r.display_name = has_visible(row.name) ? row.name : row.agent_definition_id;
  if (has_visible(row.name)) r.agent_name = row.name;
  if (has_visible(row.description)) r.agent_description = std::move(row.description);
  r.is_default = default_agent_id && *default_agent_id == row.agent_id;
  r.id = std::move(row.agent_id);
  r.workspace_id = std::move(row.workspace_id);
  r.agent_definition_id = std::move(row.agent_definition_id);
  r.role = std::move(row.role);
  r.enabled = row.enabled;
  r.provider_connection_ids = std::move(row.provider_connection_ids);
  r.skill_ids = std::move(row.skill_ids);
  r.selected_mcp_server_ids = std::move(row.selected_mcp_server_ids);
  r.execution = std::move(row.execution);
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  return r;
}

std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(AppState& state,
                                                                                     std::string_view id) {
  VELK_TRY(auto app, workspace_agents::app_config(state));
  VELK_TRY(auto loaded, workspace_agents::load_workspace_config(state, id));
  const WorkspaceConfig& config = loaded.second;
  std::vector<WorkspaceAgentRow> rows;
  rows.reserve(config.agents.size());
  for (const auto& agent : config.agents) rows.push_back(workspace_agent_row_from_config(app, config, agent));
  std::stable_sort(rows.begin(), rows.end(), [](const WorkspaceAgentRow& a, const WorkspaceAgentRow& b) {
    const int ka = a.role == "manager" ? 0 : 1, kb = b.role == "manager" ? 0 : 1;
    if (ka != kb) return ka < kb;
    return a.created_at < b.created_at;
  });
  return rows;
}

std::expected<std::optional<std::string>, std::string> workspace_default_agent_id(AppState& state,
                                                                                  std::string_view id) {
  VELK_TRY(auto loaded, workspace_agents::load_workspace_config(state, id));
  return std::optional<std::string>(std::move(loaded.second.default_agent_id));
}

std::expected<AgentRoster, std::string> list_workspace_agent_responses(AppState& state, std::string_view id) {
  VELK_TRY(auto rows, load_workspace_agent_rows(state, id));
  VELK_TRY(auto default_id, workspace_default_agent_id(state, id));
  AgentRoster roster;
  roster.agents.reserve(rows.size());
  for (auto& row : rows) roster.agents.push_back(workspace_agent_response_from_row(std::move(row), default_id));
  roster.default_agent_id = std::move(default_id);
  return roster;
}

std::expected<std::vector<assistant::WorkspaceAgentSummary>, std::string> workspace_agent_summaries(
    AppState& state, std::string_view id) {
  VELK_TRY(auto roster, list_workspace_agent_responses(state, id));
  std::vector<assistant::WorkspaceAgentSummary> out;
  out.reserve(roster.agents.size());
  for (auto& r : roster.agents) {
    assistant::WorkspaceAgentSummary s;
    s.id = r.id;
    s.agent_definition_id = r.id;
    s.display_name = std::move(r.display_name);
    s.role = std::move(r.role);
    s.is_default = r.is_default;
    s.description = concise_agent_description(r.agent_description);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> concise_agent_description(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = config::trim_white_space(rest.substr(0, nl));
    if (!line.empty()) {
      std::size_t count = 0, cut = 0;
      for (; cut < line.size(); ++cut) {
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) continue;
        if (count == 240) break;
        ++count;
      }
      if (cut >= line.size()) return std::string(line);
      return std::string(line.substr(0, cut)) + "...";
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

AgentConfig agent_config_from_row(const WorkspaceAgentRow& row, const WorkspaceSchedule& schedule) {
  AgentConfig a;
  a.id = row.agent_id;
  a.workspace_id = row.workspace_id;
  a.name = row.name;
  a.description = row.description;
  a.mcp_server_ids = row.selected_mcp_server_ids;
  a.provider_connection_ids = row.provider_connection_ids;
  a.skill_ids = row.skill_ids;
  a.execution = row.execution;
  a.created_at = rfc3339_or_empty(row.created_at);
  a.updated_at = rfc3339_or_empty(row.updated_at);
  a.schedule = schedule.kind;
  a.schedule_enabled = schedule.enabled;
  a.enabled = row.enabled;
  return a;
}

std::expected<std::optional<AgentConfig>, std::string> resolve_workspace_manager_agent(AppState& state,
                                                                                       std::string_view id) {
  auto root = state.workspace_root(id);
  if (!root) return std::unexpected(fmt::format("Workspace not found: {}", id));
  auto loaded = wc::load(*root);
  if (!loaded) return std::unexpected(loaded.error().text());
  const std::string default_id = loaded->default_agent_id;
  const WorkspaceSchedule schedule = loaded->schedule;
  VELK_TRY(auto rows, load_workspace_agent_rows(state, id));
  for (const auto& row : rows)
    if (row.agent_id == default_id) return std::optional<AgentConfig>(agent_config_from_row(row, schedule));
  return std::optional<AgentConfig>();
}

boost::asio::awaitable<std::expected<void, std::string>> set_workspace_default_agent_id(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id) {
  workspace_agents::ConfigEdit edit = [agent_id](WorkspaceConfig& config) -> std::expected<void, std::string> {
    if (!config.find_agent(agent_id))
      return std::unexpected(fmt::format("Workspace agent assignment not found: {}", agent_id));
    config.default_agent_id = agent_id;
    config.updated_at = now_ms();
    return {};
  };
  VELK_CO_TRY_VOID(co_await update_workspace_config_for_id(std::move(state), std::move(workspace_id), std::move(edit)));
  co_return std::expected<void, std::string>{};
}

std::optional<std::string> workspace_agent_runtime_description(AppState& state, std::string_view workspace_id,
                                                                std::string_view agent_id) {
  auto root = state.workspace_root(workspace_id);
  if (!root) return std::nullopt;
  auto loaded = wc::load(*root);
  if (!loaded) return std::nullopt;
  const WorkspaceAgent* agent = loaded->find_agent(agent_id);
  if (!agent) return std::nullopt;
  auto app = workspace_agents::app_config(state);
  if (!app) return std::nullopt;
  const auto skill_ids = wc::refs_to_skill_ids(agent->selected_skills, *app);
  return config::compose_agent_instructions(*app, agent->description, skill_ids);
}

// ---- the manager's session ---------------------------------------------------

std::expected<ProviderSelection, std::string> resolve_workspace_provider_selection(
    AppState& state, const WorkspaceDescriptor& descriptor) {
  VELK_TRY(auto app, workspace_agents::app_config(state));
  std::vector<const ProviderConnection*> usable;
  for (const auto& c : app.provider_connections)
    if (c.enabled) usable.push_back(&c);
  ProviderSelection out;
  if (!descriptor.provider_connection_ids.empty()) {
    const std::string& wanted = descriptor.provider_connection_ids.front();
    auto it = std::find_if(usable.begin(), usable.end(), [&](const ProviderConnection* c) { return c->id == wanted; });
    if (it != usable.end()) {
      out.preselected = wanted;
      std::rotate(usable.begin(), it, it + 1);
    }
  }
  if (!out.preselected && !usable.empty()) out.preselected = usable.front()->id;
  for (const auto* c : usable) {
    out.ids.push_back(c->id);
    out.names.push_back(c->name);
  }
  return out;
}

std::optional<assistant::AssistantSession> select_workspace_session(
    std::vector<assistant::AssistantSession> sessions, std::string_view default_agent_id,
    std::string_view workspace_id) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& c = sessions[i].context;
    if (!c.automation_id || *c.automation_id != default_agent_id) continue;
    if (!c.workspace_id || *c.workspace_id != workspace_id) continue;
    if (!best || sessions[i].updated_at >= sessions[*best].updated_at) best = i;
  }
  if (!best) return std::nullopt;
  return std::move(sessions[*best]);
}

boost::asio::awaitable<std::expected<std::optional<assistant::AssistantSession>, std::string>>
find_workspace_session(std::shared_ptr<db::Pool> pool, std::shared_ptr<AppState> state,
                       const WorkspaceDescriptor& descriptor) {
  using Found = std::optional<assistant::AssistantSession>;
  const std::string workspace_id = descriptor.id;
  auto read = [state, workspace_id]() { return workspace_default_agent_id(*state, workspace_id); };
  auto default_id = co_await rt::blocking(std::move(read));
  // A configuration that does not read has no manager session; the roster
  // step after this reports why.
  if (!default_id || !*default_id) co_return Found{};
  VELK_CO_TRY(auto sessions, co_await assistant::store::list_non_task_sessions(std::move(pool)));
  co_return select_workspace_session(std::move(sessions), **default_id, workspace_id);
}

assistant::SessionContext desired_workspace_context(
    const WorkspaceDescriptor& descriptor, const assistant::AssistantSession* existing,
    std::vector<assistant::WorkspaceAgentSummary> summaries, const std::optional<AgentConfig>& manager) {
  assistant::SessionContext c;
  if (existing) {
    c.space_id = existing->context.space_id;
    c.room_id = existing->context.room_id;
    c.cli_session_id = existing->context.cli_session_id;
    c.cli_session_provider = existing->context.cli_session_provider;
    c.inter_agent_call = existing->context.inter_agent_call;
  }
  c.workspace_id = descriptor.id;
  c.tool_scopes = descriptor.tool_scopes;
  if (manager) {
    c.mcp_server_ids = descriptor.selected_mcp_server_ids;
  } else if (existing) {
    for (const auto& id : existing->context.mcp_server_ids)
      if (std::find(descriptor.disabled_mcp_server_ids.begin(), descriptor.disabled_mcp_server_ids.end(), id) ==
          descriptor.disabled_mcp_server_ids.end())
        c.mcp_server_ids.push_back(id);
  }
  c.execution = manager ? manager->execution : descriptor.execution;
  if (manager) c.automation_id = manager->id;
  if (descriptor.root) c.agent_workspace_id = descriptor.id;
  if (descriptor.default_agent_name) c.automation_name = descriptor.default_agent_name;
  else if (manager) c.automation_name = manager->name;
  c.workspace_agents = std::move(summaries);
  return c;
}

}  // namespace workspace

namespace {

struct WorkspaceUpdateMcpRequest {
  std::string workspace_id;
  std::vector<std::string> mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
};

// What the manager's session needs besides its database: the workspace,
// its roster and its manager, read in one visit to the blocking pool.
struct SessionInputs {
  workspace::WorkspaceDescriptor descriptor;
  std::vector<assistant::WorkspaceAgentSummary> summaries;
  std::optional<AgentConfig> manager;
};

}  // namespace
}  // namespace velk::commands

template <>
struct velk::json::Record<velk::commands::WorkspaceUpdateMcpRequest> {
  using T = velk::commands::WorkspaceUpdateMcpRequest;
  static constexpr std::string_view name = "WorkspaceUpdateMcpRequest";
  static constexpr auto fields = std::make_tuple(required("workspaceId", &T::workspace_id),
                                                 required("mcpServerIds", &T::mcp_server_ids),
                                                 defaulted("disabledMcpServerIds", &T::disabled_mcp_server_ids));
};

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_list_agents(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  auto state = app.state;
  auto read = [state, requested]() -> CallResult {
    VELK_TRY(auto id, workspace::resolve_workspace_id(*state, requested));
    VELK_TRY(auto roster, workspace::list_workspace_agent_responses(*state, id));
    return json::to_value(roster.agents);
  };
  co_return co_await rt::blocking(std::move(read));
}

boost::asio::awaitable<CallResult> workspace_set_default_agent(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto agent_id, args.req<std::string>("workspaceAgentId"));
  VELK_CO_TRY(auto id, workspace::resolve_workspace_id(*app.state, requested));
  VELK_CO_TRY_VOID(co_await workspace::set_workspace_default_agent_id(app.state, std::move(id), std::move(agent_id)));
  co_return Json(nullptr);
}

namespace {

// Steps shared by binding the session and selecting its MCP servers, with
// the binding's own preparation of the agent directories when asked.
boost::asio::awaitable<std::expected<SessionInputs, std::string>> session_inputs(
    std::shared_ptr<AppState> state, std::optional<std::string> requested, bool prepare_root) {
  auto read = [state, requested, prepare_root]() -> std::expected<SessionInputs, std::string> {
    SessionInputs in;
    VELK_TRY(in.descriptor, workspace::resolve_workspace_descriptor(*state, requested));
    if (prepare_root && in.descriptor.root) VELK_TRY_VOID(workspace::ensure_agent_workspace_root(*in.descriptor.root));
    return in;
  };
  co_return co_await rt::blocking(std::move(read));
}

boost::asio::awaitable<std::expected<void, std::string>> read_roster(std::shared_ptr<AppState> state,
                                                                     SessionInputs& in) {
  const std::string id = in.descriptor.id;
  auto read = [state, id]()
      -> std::expected<std::pair<std::vector<assistant::WorkspaceAgentSummary>, std::optional<AgentConfig>>,
                       std::string> {
    VELK_TRY(auto summaries, workspace::workspace_agent_summaries(*state, id));
    VELK_TRY(auto manager, workspace::resolve_workspace_manager_agent(*state, id));
    return std::pair{std::move(summaries), std::move(manager)};
  };
  VELK_CO_TRY(auto roster, co_await rt::blocking(std::move(read)));
  in.summaries = std::move(roster.first);
  in.manager = std::move(roster.second);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<assistant::AssistantSession, std::string>> create_manager_session(
    std::shared_ptr<db::Pool> pool, const SessionInputs& in) {
  auto context = workspace::desired_workspace_context(in.descriptor, nullptr, in.summaries, in.manager);
  std::optional<std::string> title = in.descriptor.title;
  co_return co_await assistant::store::create_session(std::move(pool), assistant::SessionKind::Interactive,
                                                   std::move(title), std::move(context));
}

}  // namespace

boost::asio::awaitable<CallResult> workspace_get_or_create_session(AppHandle app, Args args) {
  VELK_CO_TRY(auto requested, args.opt<std::string>("workspaceId"));
  auto state = app.state;
  VELK_CO_TRY(auto in, co_await session_inputs(state, std::move(requested), true));
  VELK_CO_TRY(auto pool, co_await state->workspace_db(in.descriptor.id));
  VELK_CO_TRY(auto selection, workspace::resolve_workspace_provider_selection(*state, in.descriptor));
  VELK_CO_TRY(auto found, co_await workspace::find_workspace_session(pool, state, in.descriptor));
  VELK_CO_TRY_VOID(co_await read_roster(state, in));

  assistant::AssistantSession session;
  if (found) {
    auto desired = workspace::desired_workspace_context(in.descriptor, &*found, in.summaries, in.manager);
    if (found->title && *found->title == in.descriptor.title && found->context == desired) {
      session = std::move(*found);
    } else {
      found->title = in.descriptor.title;
      found->context = std::move(desired);
      found->updated_at = now_ms();
      VELK_CO_TRY(session, co_await assistant::store::update_session(pool, std::move(*found)));
    }
  } else {
    VELK_CO_TRY(session, co_await create_manager_session(pool, in));
  }
  Json out = Json::object();
  out["session"] = json::to_value(session);
  if (selection.preselected) out["providerConnectionId"] = *selection.preselected;
  co_return out;
}

boost::asio::awaitable<CallResult> workspace_update_session_mcp(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceUpdateMcpRequest>("request"));
  auto state = app.state;
  std::optional<std::string> requested = request.workspace_id;
  VELK_CO_TRY(auto in, co_await session_inputs(state, std::move(requested), false));
  VELK_CO_TRY(auto pool, co_await state->workspace_db(in.descriptor.id));
  VELK_CO_TRY(auto found, co_await workspace::find_workspace_session(pool, state, in.descriptor));
  VELK_CO_TRY_VOID(co_await read_roster(state, in));

  assistant::AssistantSession session;
  if (found) {
    session = std::move(*found);
  } else {
    VELK_CO_TRY(session, co_await create_manager_session(pool, in));
  }

  const auto& disabled = request.disabled_mcp_server_ids;
  std::vector<std::string> selection;
  for (const auto& id : request.mcp_server_ids)
    if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) selection.push_back(id);

  auto& context = session.context;
  context.mcp_server_ids = selection;
  context.workspace_agents = in.summaries;
  if (in.manager) {
    context.execution = in.manager->execution;
    context.automation_id = in.manager->id;
    context.agent_workspace_id =
        in.descriptor.root ? std::optional<std::string>(in.descriptor.id) : std::optional<std::string>();
    context.automation_name = in.manager->name;
  }

  std::optional<std::string> manager_id;
  if (in.manager) manager_id = in.manager->id;
  workspace_agents::ConfigEdit edit = [manager_id, selection, disabled](WorkspaceConfig& config)
      -> std::expected<void, std::string> {
    if (!manager_id) return {};
    WorkspaceAgent* agent = config.find_agent(*manager_id);
    if (!agent) return {};
    std::vector<McpRef> refs;
    for (const auto& id : selection) refs.push_back({id, false});
    for (const auto& id : disabled) refs.push_back({id, true});
    const std::int64_t now = now_ms();
    agent->selected_mcp_servers = std::move(refs);
    agent->updated_at = now;
    config.updated_at = now;
    return {};
  };
  VELK_CO_TRY_VOID(co_await workspace::update_workspace_config_for_id(state, in.descriptor.id, std::move(edit)));

  session.updated_at = now_ms();
  VELK_CO_TRY_VOID(co_await assistant::store::update_session(pool, std::move(session)));
  co_return Json(nullptr);
}

}  // namespace velk::commands
