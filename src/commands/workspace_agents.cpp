/*
 * Answers the roster commands by turning each request into an edit of one workspace's
 * configuration, then describing the agent as the saved file holds it. The edits are closures that
 * own their inputs and look the agent up in the configuration they are given, so check and change
 * work on the same data. Toggling, updating and deleting pass through
 * agents::update_workspace_and_schedule, while creating uses the plain configuration update.
 * Handlers that need the application's configuration for their answer read it before the edit, so
 * a failure there leaves the workspace file alone.
 */
#include "commands/workspace_agents.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "agents/schedule_edit.h"
#include "app/app_state.h"
#include "config/execution.h"
#include "core/codec.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "workspaces/config.h"

namespace velk::commands {

namespace {

// Workspace and name are enough to make an agent: {"workspaceId": "w1", "name": "A"} gives one
// that is enabled, with empty selections and a generated id.
struct WorkspaceAgentCreateRequest {
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  // Agrees with the default the record supplies when "enabled" is absent; change both together.
  bool enabled = true;
  std::optional<std::string> id;
  VELK_RECORD(WorkspaceAgentCreateRequest, required("workspaceId", &T::workspace_id),
              required("name", &T::name), defaulted("description", &T::description),
              defaulted("selectedSkillIds", &T::selected_skill_ids),
              defaulted("selectedMcpServerIds", &T::selected_mcp_server_ids),
              defaulted("providerConnectionIds", &T::provider_connection_ids),
              defaulted("execution", &T::execution),
              defaulted(
                  "enabled", &T::enabled, +[] { return true; }),
              defaulted("id", &T::id));
};

// Every member is required because the update overwrites the stored value of each one. With
// defaults, a request that left out a list would silently empty it.
struct WorkspaceAgentUpdateRequest {
  std::string workspace_id;
  std::string agent_id;
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  bool enabled = false;
  VELK_RECORD(WorkspaceAgentUpdateRequest, required("workspaceId", &T::workspace_id),
              required("agentId", &T::agent_id), required("name", &T::name),
              required("description", &T::description),
              required("selectedSkillIds", &T::selected_skill_ids),
              required("selectedMcpServerIds", &T::selected_mcp_server_ids),
              required("providerConnectionIds", &T::provider_connection_ids),
              required("execution", &T::execution), required("enabled", &T::enabled));
};

struct WorkspaceAgentEnabledRequest {
  std::string workspace_id;
  std::string agent_id;
  bool enabled = false;
  VELK_RECORD(WorkspaceAgentEnabledRequest, required("workspaceId", &T::workspace_id),
              required("agentId", &T::agent_id), required("enabled", &T::enabled));
};

}  // namespace
}  // namespace velk::commands

// The create request's optional members are "defaulted" so that its array
// form may end early.

namespace velk::commands {

// `agent` should belong to `config`: the workspace id and the manager flag come from the
// configuration, the rest from the agent.
WorkspaceAgentDetail detail_from_agent(const AppConfig& app, const WorkspaceConfig& config,
                                       const WorkspaceAgent& agent) {
  namespace wc = config::workspace_config;
  WorkspaceAgentDetail d;
  d.id = agent.id;
  d.workspace_id = config.id;
  d.name = agent.name;
  d.description = agent.description;
  // Skill references need the application's configuration to become ids again; the MCP ones carry
  // enough by themselves.
  d.selected_skill_ids = wc::refs_to_skill_ids(agent.selected_skills, app);
  d.selected_mcp_server_ids = wc::refs_to_mcp_ids(agent.selected_mcp_servers);
  d.provider_connection_ids = agent.provider_connection_ids;
  d.execution = agent.execution;
  d.enabled = agent.enabled;
  // The manager is recorded once, on the workspace, so this flag can change without the agent or
  // its updated_at changing.
  d.is_default = config.default_agent_id == agent.id;
  d.created_at = agent.created_at;
  d.updated_at = agent.updated_at;
  return d;
}

namespace {

using workspaces::ConfigEdit;
using workspaces::update_workspace_config;

std::string agent_not_found(std::string_view id) {
  return fmt::format("Workspace agent not found: {}", id);
}

// The saved configuration's agent as the answer; `missing` when the saved
// file lacks it.
CallResult detail_of(const AppConfig& app, const WorkspaceConfig& saved, std::string_view agent_id,
                     std::string missing) {
  // Looked up in what was saved and not taken from the request, so the answer shows the stamped
  // times and the selections as they were converted.
  const WorkspaceAgent* agent = saved.find_agent(agent_id);
  if (!agent) return std::unexpected(std::move(missing));
  return json::to_value(detail_from_agent(app, saved, *agent));
}

// The edit that applies `change` to the agent `agent_id` and stamps the
// agent and the file with `now`; it fails when the file has no such agent.
template <class F>
ConfigEdit edit_agent(std::string agent_id, std::int64_t now, F change) {
  // The edit runs after this function has returned, so it owns the id and `change`. The closure is
  // not mutable, so `change` must be callable as const.
  return [agent_id = std::move(agent_id), now,
          change = std::move(change)](WorkspaceConfig& ws) -> std::expected<void, std::string> {
    WorkspaceAgent* agent = ws.find_agent(agent_id);
    // Returned before anything in `ws` is touched.
    if (!agent) return std::unexpected(agent_not_found(agent_id));
    change(*agent);
    agent->updated_at = now;
    ws.updated_at = now;
    return {};
  };
}

// Agent ids end up in scheduler instance ids ("{agent}:{space}:{room}",
// removed by the "{agent}:" prefix) and in paths; ids as the application
// makes them are UUIDs and hold neither character.
bool usable_agent_id(std::string_view id) {
  // An agent called "a:b" has instances starting "a:b:", and removing those of an agent "a" by the
  // prefix "a:" would take them too.
  return id.find_first_of(":/") == std::string_view::npos;
}

// The scheduler and the agent runner know an agent by its id alone, across
// all workspaces, so an id chosen by the caller must not be one that another
// workspace's roster holds already: every schedule change of the second
// workspace would drop the first one's scheduled run, and that run could
// load the second workspace's agent. Run inside the edit, under the update
// lock that every roster change holds; a file that does not read is passed
// over.
bool held_elsewhere(const std::vector<WorkspaceLocator>& others, std::string_view agent_id) {
  for (const auto& locator : others) {
    // Reads one configuration from disk for each other workspace, so the cost grows with their
    // number; workspace_create_agent passes an empty list when it made the id itself.
    auto loaded = config::workspace_config::load(locator.root);
    if (loaded && loaded->find_agent(agent_id)) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<CallResult> workspace_set_agent_enabled(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceAgentEnabledRequest>("request"));
  VELK_CO_TRY(auto config, app.state->app_config());
  // One clock reading serves both the agent and the file, so their update times are equal after
  // the edit.
  const std::int64_t now = now_ms();
  ConfigEdit edit =
      edit_agent(request.agent_id, now,
                 [enabled = request.enabled](WorkspaceAgent& agent) { agent.enabled = enabled; });
  // The edit is moved away here, but the request keeps its agent id, which the answer below still
  // needs.
  VELK_CO_TRY(auto saved,
              co_await agents::update_workspace_and_schedule(
                  app.state, app.state->scheduler, request.workspace_id, std::move(edit)));
  co_return detail_of(config, saved, request.agent_id,
                      fmt::format("Workspace agent not found after toggle: {}", request.agent_id));
}

// Removes an agent from the roster and answers null. The manager cannot be removed, since
// default_agent_id would then name an agent that is gone.
boost::asio::awaitable<CallResult> workspace_delete_agent(AppHandle app, Args args) {
  VELK_CO_TRY(auto workspace_id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto agent_id, args.req<std::string>("agentId"));
  ConfigEdit edit = [agent_id](WorkspaceConfig& ws) -> std::expected<void, std::string> {
    // Tested before the erase, so a refusal leaves the roster as it was.
    if (ws.default_agent_id == agent_id)
      return std::unexpected(std::string(
          "Cannot delete the workspace's manager agent. Designate a different manager first."));
    // Removes each entry with this id, so duplicates go together; a count of zero means the id was
    // unknown, which is an error and not a silent success.
    auto removed =
        std::erase_if(ws.agents, [&](const WorkspaceAgent& a) { return a.id == agent_id; });
    if (removed == 0) return std::unexpected(agent_not_found(agent_id));
    ws.updated_at = now_ms();
    return {};
  };
  // The saved roster no longer holds the agent, so its id is handed over beside the edit. The
  // closure keeps its own copy of the id.
  VELK_CO_TRY_VOID(co_await agents::update_workspace_and_schedule(
      app.state, app.state->scheduler, std::move(workspace_id), std::move(edit), agent_id));
  co_return Json(nullptr);
}

boost::asio::awaitable<CallResult> workspace_update_agent(AppHandle app, Args args) {
  VELK_CO_TRY(auto request, args.req<WorkspaceAgentUpdateRequest>("request"));
  VELK_CO_TRY(auto config, app.state->app_config());
  const std::int64_t now = now_ms();
  // Replaces the editable fields as a whole. The id and created_at stay as stored, and edit_agent
  // stamps updated_at after this has run.
  ConfigEdit edit = edit_agent(request.agent_id, now, [request, config](WorkspaceAgent& agent) {
    namespace wc = config::workspace_config;
    agent.name = request.name;
    agent.description = request.description;
    agent.selected_skills = wc::skill_ids_to_refs(request.selected_skill_ids, config);
    // The merge needs the references stored at this moment as well as the requested ids, so it has
    // to happen inside the edit. Creating an agent has no earlier references and converts the ids
    // directly.
    agent.selected_mcp_servers =
        wc::merge_mcp_selection(request.selected_mcp_server_ids, agent.selected_mcp_servers);
    agent.provider_connection_ids = request.provider_connection_ids;
    agent.execution = request.execution;
    agent.enabled = request.enabled;
  });
  // The manager's enabled flag and tool groups decide its scheduled runs.
  VELK_CO_TRY(auto saved,
              co_await agents::update_workspace_and_schedule(
                  app.state, app.state->scheduler, request.workspace_id, std::move(edit)));
  co_return detail_of(config, saved, request.agent_id,
                      fmt::format("Workspace agent not found after update: {}", request.agent_id));
}

// Builds the agent completely before the edit, which then only checks that the id is free and
// appends it.
boost::asio::awaitable<CallResult> workspace_create_agent(AppHandle app, Args args) {
  namespace wc = config::workspace_config;
  VELK_CO_TRY(auto request, args.req<WorkspaceAgentCreateRequest>("request"));
  // Only an id from the caller is tested; it is refused before any configuration is read.
  if (request.id && !usable_agent_id(*request.id))
    co_return std::unexpected(
        fmt::format("Workspace agent id must not contain ':' or '/': {}", *request.id));
  VELK_CO_TRY(auto config, app.state->app_config());

  WorkspaceAgent agent;
  agent.id = request.id ? *request.id : new_uuid();
  const std::int64_t now = now_ms();
  agent.name = request.name;
  agent.description = request.description;
  agent.selected_skills = wc::skill_ids_to_refs(request.selected_skill_ids, config);
  agent.selected_mcp_servers = wc::mcp_ids_to_refs(request.selected_mcp_server_ids);
  agent.provider_connection_ids = request.provider_connection_ids;
  agent.execution = request.execution;
  // Equal times mark an agent that has not been edited since it was made.
  agent.created_at = agent.updated_at = now;
  agent.enabled = request.enabled;

  const std::string agent_id = agent.id;
  // Taken before the edit: the index's lock is never taken under the
  // update lock. A workspace made meanwhile has only fresh ids.
  std::vector<WorkspaceLocator> others;
  // With a generated UUID `others` stays empty, and held_elsewhere answers false without opening a
  // file.
  if (request.id) {
    VELK_CO_TRY_MAP(others, app.state->workspace_index->read([&](const WorkspaceIndex& index) {
      auto all = index.locators_sorted();
      // The workspace being edited is left out because the edit checks its roster directly in
      // `ws`.
      std::erase_if(all, [&](const WorkspaceLocator& l) { return l.id == request.workspace_id; });
      return all;
    }),
                    index_lock_error);
  }
  ConfigEdit edit = [agent, now, others = std::move(others)](
                        WorkspaceConfig& ws) -> std::expected<void, std::string> {
    // The roster at hand is checked first, so a duplicate there is found without loading the other
    // workspaces' files.
    if (ws.find_agent(agent.id) || held_elsewhere(others, agent.id))
      return std::unexpected(fmt::format("Workspace agent already exists: {}", agent.id));
    ws.updated_at = now;
    ws.agents.push_back(agent);
    return {};
  };
  // The plain update is used, without the schedule step of the other changes; default_agent_id is
  // not touched here.
  VELK_CO_TRY(auto saved,
              co_await update_workspace_config(app.state, request.workspace_id, std::move(edit)));
  co_return detail_of(config, saved, agent_id,
                      "Workspace agent disappeared between write and read-back");
}

// A missing agent is answered with null, whereas a configuration that cannot be loaded is an
// error, so callers can tell the two apart.
boost::asio::awaitable<CallResult> workspace_get_agent(AppHandle app, Args args) {
  VELK_CO_TRY(auto workspace_id, args.req<std::string>("workspaceId"));
  VELK_CO_TRY(auto agent_id, args.req<std::string>("agentId"));
  auto state = app.state;
  auto read = [state, workspace_id, agent_id]() -> CallResult {
    VELK_TRY(auto loaded, workspaces::load_workspace_config(*state, workspace_id));
    VELK_TRY(auto config, state->app_config());
    const WorkspaceAgent* agent = loaded.second.find_agent(agent_id);
    if (!agent) return Json(nullptr);
    return json::to_value(detail_from_agent(config, loaded.second, *agent));
  };
  // Loading reads files, so it runs on the blocking pool and does not hold up the coroutine's own
  // thread. The closure holds copies of the state handle and both ids.
  co_return co_await rt::blocking(std::move(read));
}

boost::asio::awaitable<CallResult> workspace_agent_default_execution(AppHandle, Args) {
  co_return json::to_value(config::workspace_config::default_agent_execution());
}

}  // namespace velk::commands
