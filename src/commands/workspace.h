// The workspace commands: resolving the workspace a command names, making
// and removing workspaces, and the small settings edits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "commands/args.h"
#include "commands/workspace_agents.h"
#include "assistant/store/repository.h"
#include "assistant/store/session.h"
#include "config/workspace_agent.h"
#include "config/execution.h"
#include "core/ipc.h"
#include "setup.h"

namespace velk {
struct AppState;
}

namespace velk::db {
class Pool;
}

namespace velk::commands {

namespace workspace {

// The workspace a command works on. The id is trimmed of white space; an
// absent, empty or blank id, and "default" unless a workspace has exactly
// that id, stand for the most recent workspace of the index. Any other id
// is the answer as it is, known or not. Errors: "No workspace is
// available.", "Workspace index lock error: {}".
std::expected<std::string, std::string> resolve_workspace_id(const AppState& state,
                                                             std::optional<std::string_view> id);

// A resolved workspace with the settings of its default agent (the first
// agent whose id is the configuration's `defaultAgentId`).
struct WorkspaceDescriptor {
  std::string id;
  std::string kind = "general";
  std::string title;
  std::optional<std::string> agent_id;  // never set for a general workspace
  std::optional<std::filesystem::path> root;
  // The default agent's, even when empty; without one the preferred
  // connection alone, when there is one.
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  // The default agent's; without one the record default with web on.
  ExecutionCapabilityConfig execution;
  std::vector<std::string> tool_scopes{"fs", "web"};
  std::optional<std::string> default_agent_name;
};

// Errors: those of resolve_workspace_id and of
// workspace_agents::load_workspace_config. Reads the file.
std::expected<WorkspaceDescriptor, std::string> resolve_workspace_descriptor(
    AppState& state, std::optional<std::string_view> id);

// Makes <root>/.velk/memory/journal with its missing parents. Error:
// "Failed to prepare agent workspace {}: {}".
std::expected<void, std::string> ensure_agent_workspace_root(const std::filesystem::path& root);

// The descriptor's root once its agent directories exist. Errors: those of
// the two steps, "This workspace does not expose a filesystem root".
std::expected<std::filesystem::path, std::string> resolve_agent_workspace_root(
    AppState& state, std::string_view id);

// The one edit path of a workspace's configuration by exact id:
// workspace_agents::update_workspace_config.
boost::asio::awaitable<std::expected<WorkspaceConfig, std::string>> update_workspace_config_for_id(
    std::shared_ptr<AppState> state, std::string workspace_id, workspace_agents::ConfigEdit edit);

// Makes a workspace in the one configured workspace directory: the
// directory named by its new id with `.velk/memory/journal`, its
// configuration with a manager agent on the first enabled provider
// connection, its database; then enters it and its pool into the index.
// The command and start-up's first workspace both come here. Nothing is
// undone on failure. Errors: "Workspace directory must be selected.",
// "Lock error: {}", "Failed to create workspace directory: {}", the save's
// text, the open's text, "Workspace index lock error: {}".
boost::asio::awaitable<std::expected<std::string, std::string>> create_workspace(
    std::shared_ptr<AppState> state, std::string title, setup::OpenWorkspaceDb open = {});

// ---- the roster ----------------------------------------------------------

// One agent of the configuration, the form every roster view starts from.
struct WorkspaceAgentRow {
  std::string agent_id;
  std::string workspace_id;  // the configuration's own id
  std::string agent_definition_id;
  std::string role;  // "manager" or "member"
  std::string name;
  std::string description;
  std::vector<std::string> skill_ids;
  std::vector<std::string> selected_mcp_server_ids;  // switched-on ones only
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool enabled = false;
};

// One roster entry as the UI, the snapshot and the runner see it.
struct WorkspaceAgentResponse {
  std::string id;
  std::string workspace_id;
  std::string agent_definition_id;
  std::string display_name;  // the name unless blank, else the id
  std::string role;
  bool enabled = false;
  bool is_default = false;
  std::optional<std::string> agent_name;         // absent when blank
  std::optional<std::string> agent_description;  // absent when blank
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

WorkspaceAgentRow workspace_agent_row_from_config(const AppConfig& app, const WorkspaceConfig& config,
                                                  const WorkspaceAgent& agent);
WorkspaceAgentResponse workspace_agent_response_from_row(WorkspaceAgentRow row,
                                                         const std::optional<std::string>& default_agent_id);

// The rows in roster order: the manager first, then by creation time, ties
// in file order. Errors: "Lock error: {}", "Workspace not found: {}", the
// file's load error. These read files: call them off the workers.
std::expected<std::vector<WorkspaceAgentRow>, std::string> load_workspace_agent_rows(AppState& state,
                                                                                     std::string_view id);
std::expected<std::optional<std::string>, std::string> workspace_default_agent_id(AppState& state,
                                                                                  std::string_view id);
struct AgentRoster {
  std::vector<WorkspaceAgentResponse> agents;
  std::optional<std::string> default_agent_id;
};
std::expected<AgentRoster, std::string> list_workspace_agent_responses(AppState& state, std::string_view id);
std::expected<std::vector<assistant::WorkspaceAgentSummary>, std::string> workspace_agent_summaries(
    AppState& state, std::string_view id);

// The first non-blank line, trimmed, cut to 240 characters plus "...".
std::optional<std::string> concise_agent_description(const std::optional<std::string>& text);

AgentConfig agent_config_from_row(const WorkspaceAgentRow& row, const WorkspaceSchedule& schedule);
// None when `defaultAgentId` names no agent. Error: "Workspace not found: {}"
// and those of the rows.
std::expected<std::optional<AgentConfig>, std::string> resolve_workspace_manager_agent(AppState& state,
                                                                                       std::string_view id);

// Makes another agent the manager. Errors: "Workspace not found: {}",
// "Workspace agent assignment not found: {}", those of the edit path.
boost::asio::awaitable<std::expected<void, std::string>> set_workspace_default_agent_id(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string agent_id);

// The instructions an agent gets about itself: its description with its
// selected skills composed in. None for every problem.
std::optional<std::string> workspace_agent_runtime_description(AppState& state, std::string_view workspace_id,
                                                                std::string_view agent_id);

// ---- the manager's session -------------------------------------------------

// The usable (enabled) connections, the preselected one first.
struct ProviderSelection {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::optional<std::string> preselected;
};
std::expected<ProviderSelection, std::string> resolve_workspace_provider_selection(
    AppState& state, const WorkspaceDescriptor& descriptor);

// Of the sessions, the manager's: context naming this workspace and agent,
// the greatest `updatedAt`, the later one listed on a tie.
std::optional<assistant::AssistantSession> select_workspace_session(
    std::vector<assistant::AssistantSession> sessions, std::string_view default_agent_id,
    std::string_view workspace_id);

boost::asio::awaitable<std::expected<std::optional<assistant::AssistantSession>, std::string>>
find_workspace_session(std::shared_ptr<db::Pool> pool, std::shared_ptr<AppState> state,
                       const WorkspaceDescriptor& descriptor);

assistant::SessionContext desired_workspace_context(
    const WorkspaceDescriptor& descriptor, const assistant::AssistantSession* existing,
    std::vector<assistant::WorkspaceAgentSummary> summaries, const std::optional<AgentConfig>& manager);

}  // namespace workspace

boost::asio::awaitable<CallResult> workspace_list_agents(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_default_agent(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_get_or_create_session(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_update_session_mcp(AppHandle app, Args args);

boost::asio::awaitable<CallResult> workspace_create(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_delete(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_title(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_starred(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_mark_opened(AppHandle app, Args args);
boost::asio::awaitable<CallResult> workspace_set_provider(AppHandle app, Args args);

}  // namespace velk::commands

template <>
struct velk::json::Record<velk::commands::workspace::WorkspaceAgentResponse> {
  using T = velk::commands::workspace::WorkspaceAgentResponse;
  static constexpr std::string_view name = "WorkspaceAgentResponse";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspace_id),
      required("agentDefinitionId", &T::agent_definition_id), required("displayName", &T::display_name),
      required("role", &T::role), required("enabled", &T::enabled), required("isDefault", &T::is_default),
      optional("agentName", &T::agent_name), optional("agentDescription", &T::agent_description),
      required("providerConnectionIds", &T::provider_connection_ids), required("skillIds", &T::skill_ids),
      required("selectedMcpServerIds", &T::selected_mcp_server_ids), required("execution", &T::execution),
      required("createdAt", &T::created_at), required("updatedAt", &T::updated_at));
};
