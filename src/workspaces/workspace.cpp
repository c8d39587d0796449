/*
 * Finds, describes and creates workspaces, and works out what the manager's session should
 * contain. Lookups go from an optional id to a resolved one, then to a descriptor read from the
 * configuration file. Creation runs in a fixed order: directories, saved configuration, database,
 * and only then the index, so a workspace is not listed before its files exist. The session
 * functions pick the manager's existing session by workspace and agent id and build the context it
 * should have from the descriptor, the manager and the old context.
 */
#include "workspaces/workspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "config/text.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "workspaces/config.h"
#include "workspaces/roster.h"

namespace velk::workspaces {

namespace {

constexpr std::string_view kWorkspacesWorkspaceTarget = "velk_lib::workspaces";

}  // namespace

std::expected<std::string, std::string> resolve_workspace_id(const WorkspaceServices& services,
                                                             std::optional<std::string_view> id) {
  if (id) {
    auto trimmed = config::trim_white_space(*id);
    // " default " is trimmed to "default" and kept only if a workspace with that id has a root;
    // otherwise it falls through to the most recent one. Other ids are not looked up, so an
    // unknown one fails later, in whatever loads it.
    if (!trimmed.empty() && (trimmed != "default" || services.workspace_root("default")))
      return std::string(trimmed);
  }
  VELK_TRY_MAP(auto first,
               services.index().read([](const WorkspaceIndex& index) -> std::optional<std::string> {
                 const auto& ids = index.ids_by_recency();
                 // Takes the first recent id that the index can also locate, skipping those
                 // without a locator. The id is returned as a copy, because references into the
                 // index are good only under the lock.
                 for (const auto& candidate : ids)
                   if (index.locator(candidate)) return candidate;
                 return std::nullopt;
               }),
               index_lock_error);
  if (!first) return std::unexpected(std::string("No workspace is available."));
  return std::move(*first);
}

std::expected<WorkspaceDescriptor, std::string> resolve_workspace_descriptor(
    WorkspaceServices& services, std::optional<std::string_view> id) {
  VELK_TRY(auto resolved, resolve_workspace_id(services, id));
  VELK_TRY(auto loaded, load_workspace_config(services, resolved));
  // Names the two halves of the loaded pair so that the root and title can be moved out below.
  auto& [root, config] = loaded;

  WorkspaceDescriptor d;
  d.id = std::move(resolved);
  d.title = std::move(config.title);
  d.root = std::move(root);
  // The agent pointer refers into `config`, so its values are copied while that is still alive.
  // Its enabled and disabled servers are kept apart because desired_workspace_context needs the
  // disabled ones to filter an older session.
  if (const WorkspaceAgent* agent = config.find_agent(config.default_agent_id)) {
    d.provider_connection_ids = agent->provider_connection_ids;
    d.selected_mcp_server_ids =
        config::workspace_config::enabled_mcp_ids(agent->selected_mcp_servers);
    d.disabled_mcp_server_ids =
        config::workspace_config::disabled_mcp_ids(agent->selected_mcp_servers);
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
  // Directories that already exist are no error, so this can be repeated on each lookup.
  std::filesystem::create_directories(root / ".velk" / "memory" / "journal", ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to prepare agent workspace {}: {}", root.string(),
                                       files::os_error(ec.value())));
  return {};
}

std::expected<std::filesystem::path, std::string> resolve_agent_workspace_root(
    WorkspaceServices& services, std::string_view id, std::string_view missing_root) {
  VELK_TRY(auto descriptor, resolve_workspace_descriptor(services, id));
  if (!descriptor.root) return std::unexpected(std::string(missing_root));
  // Runs before the path is handed out, so a caller that gets a root can rely on the journal
  // directory being there.
  VELK_TRY_VOID(ensure_agent_workspace_root(*descriptor.root));
  return std::move(*descriptor.root);
}

boost::asio::awaitable<std::expected<MadeWorkspace, std::string>> make_workspace_home(
    std::shared_ptr<WorkspaceServices> services, WorkspaceConfig config, OpenWorkspaceDb open) {
  // Asking for no particular directory succeeds only when exactly one is configured.
  VELK_CO_TRY(auto target, services->workspace_create_target(std::nullopt));
  // Reads the id before `config` is moved into the save step below.
  const std::filesystem::path root = target / config.id;

  // The closure owns a copy of the root, as it runs through rt::blocking and not in this
  // coroutine's own flow.
  auto make_dirs = [root]() -> std::expected<void, std::string> {
    // `.velk` is private like every workspace's; what is below it takes the
    // default mode.
    auto made = files::create_private_dir(root / ".velk");
    std::error_code ec;
    // Skipped when `.velk` could not be made: creating the path anyway would give that directory
    // the default mode instead of the private one.
    if (made) std::filesystem::create_directories(root / ".velk" / "memory" / "journal", ec);
    if (!made)
      return std::unexpected(fmt::format("Failed to create workspace directory: {}", made.error()));
    if (ec)
      return std::unexpected(
          fmt::format("Failed to create workspace directory: {}", files::os_error(ec.value())));
    return {};
  };
  // Awaited before the save, which writes under the directories made here.
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(make_dirs)));

  auto save = [root, config = std::move(config)]() -> std::expected<void, std::string> {
    if (auto saved = config::workspace_config::save(root, config); !saved)
      return std::unexpected(saved.error().text());
    return {};
  };
  VELK_CO_TRY_VOID(co_await rt::blocking(std::move(save)));

  // The fallback closure shares ownership of the services, keeping them alive for as long as the
  // opener exists.
  if (!open) {
    open = [services](std::filesystem::path r) {
      return services->open_new_workspace_db(std::move(r));
    };
  }
  VELK_CO_TRY(auto pool, co_await open(root));
  co_return MadeWorkspace{root, std::move(pool)};
}

std::expected<void, std::string> enter_workspace(WorkspaceServices& services,
                                                 const MadeWorkspace& made,
                                                 const WorkspaceConfig& config) {
  // The entry goes in first because the pool is attached by workspace id. Between the two holds a
  // reader can see the workspace without its pool, and if the second hold fails the entry stays.
  VELK_TRY_VOID_MAP(
      services.index().with([&](WorkspaceIndex& index) { index.insert_config(made.root, config); }),
      index_lock_error);
  VELK_TRY_VOID_MAP(services.index().with(
                        [&](WorkspaceIndex& index) { index.attach_pool(config.id, made.pool); }),
                    index_lock_error);
  return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> create_workspace(
    std::shared_ptr<WorkspaceServices> services, std::string title, OpenWorkspaceDb open) {
  // One id serves as directory name, index key and result.
  const std::string id = new_uuid();
  const std::int64_t now = now_ms();
  auto config = WorkspaceConfig::create(id, title, now, new_uuid());
  // Read before anything touches the disk, so a lock error here leaves nothing behind.
  VELK_CO_TRY(auto global, services->app_config());
  config.attach_default_provider(global.provider_connections, now);

  // `config` is passed as a copy, since the index entry below still needs it.
  VELK_CO_TRY(auto made, co_await make_workspace_home(services, config, std::move(open)));
  VELK_CO_TRY_VOID(enter_workspace(*services, made, config));

  log::info(kWorkspacesWorkspaceTarget, "Created new general workspace",
            {log::kv("workspace_id", id), log::kv("title", title)});
  co_return id;
}

// ---- the manager's session ---------------------------------------------------

std::expected<ProviderSelection, std::string> resolve_workspace_provider_selection(
    WorkspaceServices& services, const WorkspaceDescriptor& descriptor) {
  VELK_TRY(auto app, services.app_config());
  // Pointers into `app`, which is a local copy that outlives them and is not changed.
  std::vector<const ProviderConnection*> usable;
  for (const auto& c : app.provider_connections)
    if (c.enabled) usable.push_back(&c);
  ProviderSelection out;
  if (!descriptor.provider_connection_ids.empty()) {
    // Only the descriptor's first connection can be preselected; later ones are not tried when it
    // is disabled or gone.
    const std::string& wanted = descriptor.provider_connection_ids.front();
    auto it = std::find_if(usable.begin(), usable.end(),
                           [&](const ProviderConnection* c) { return c->id == wanted; });
    if (it != usable.end()) {
      out.preselected = wanted;
      // Brings the wanted connection to the front and keeps the others in order: a, b, c with c
      // wanted becomes c, a, b.
      std::rotate(usable.begin(), it, it + 1);
    }
  }
  // Falls back to the first enabled connection. With none enabled, the result is a success with
  // empty lists and no preselection.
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
    // A session that lacks either id never matches, even when the wanted id is empty.
    if (!c.automation_id || *c.automation_id != default_agent_id) continue;
    if (!c.workspace_id || *c.workspace_id != workspace_id) continue;
    // Using >= lets a later entry win a tie: for matching sessions updated at 5, 9, 9 the third is
    // chosen.
    if (!best || sessions[i].updated_at >= sessions[*best].updated_at) best = i;
  }
  if (!best) return std::nullopt;
  return std::move(sessions[*best]);
}

boost::asio::awaitable<std::expected<std::optional<assistant::AssistantSession>, std::string>>
find_workspace_session(std::shared_ptr<db::Pool> pool, std::shared_ptr<WorkspaceServices> services,
                       const WorkspaceDescriptor& descriptor) {
  using Found = std::optional<assistant::AssistantSession>;
  // Copied before the first suspension, so the caller's descriptor is not read after it.
  const std::string workspace_id = descriptor.id;
  auto read = [services, workspace_id]() {
    return workspace_default_agent_id(*services, workspace_id);
  };
  // Loading the configuration reads a file, so it is kept off the coroutine's thread.
  auto default_id = co_await rt::blocking(std::move(read));
  // A configuration that does not read has no manager session; the roster
  // step after this reports why.
  if (!default_id || !*default_id) co_return Found{};
  VELK_CO_TRY(auto sessions, co_await assistant::store::list_non_task_sessions(std::move(pool)));
  co_return select_workspace_session(std::move(sessions), **default_id, workspace_id);
}

assistant::SessionContext desired_workspace_context(
    const WorkspaceDescriptor& descriptor, const assistant::AssistantSession* existing,
    std::vector<assistant::WorkspaceAgentSummary> summaries,
    const std::optional<AgentConfig>& manager) {
  assistant::SessionContext c;
  // The context starts fresh and only these fields survive from the old session; the rest is
  // rebuilt. Without a manager, for instance, a former automation_id is dropped.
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
    // With no manager to dictate the servers, the session keeps its own minus the disabled ones:
    // a, b with b disabled leaves a.
    for (const auto& id : existing->context.mcp_server_ids)
      if (std::find(descriptor.disabled_mcp_server_ids.begin(),
                    descriptor.disabled_mcp_server_ids.end(),
                    id) == descriptor.disabled_mcp_server_ids.end())
        c.mcp_server_ids.push_back(id);
  }
  c.execution = manager ? manager->execution : descriptor.execution;
  // Together with workspace_id, this is what select_workspace_session matches on, so it lets the
  // session be found again.
  if (manager) c.automation_id = manager->id;
  if (descriptor.root) c.agent_workspace_id = descriptor.id;
  // The descriptor's name wins, and the manager's is used only when the descriptor has none.
  if (descriptor.default_agent_name)
    c.automation_name = descriptor.default_agent_name;
  else if (manager)
    c.automation_name = manager->name;
  c.workspace_agents = std::move(summaries);
  return c;
}

}  // namespace velk::workspaces
